#pragma once

#include "monitor/cupti_handler.h"

namespace kovra::monitor {

class CuptiBackend;

// Memory copies and sets: API times, scope path and stack at the call, joined
// by correlation id with CUPTI's memcpy, peer-to-peer memcpy or memset record
// into one Memcpy or Memset record for the ring.
class MemTransferHandler final : public ICuptiHandler {
 public:
  explicit MemTransferHandler(CuptiBackend* backend) : backend_(backend) {}

  bool IsHandled(std::uint32_t domain, std::uint32_t callback_id) const override;
  void HandleCallback(std::uint32_t domain, std::uint32_t callback_id, const void* data) override;
  const char* GetName() const override { return "MemTransferHandler"; }
  std::vector<std::uint32_t> GetDomains() const override;
  std::vector<CallbackId> GetCallbacks() const override { return {}; }
  std::vector<std::uint32_t> GetActivityKinds() const override;
  bool HandleActivity(const void* record, const ClockMap& clock) override;

 private:
  CuptiBackend* backend_;  // outlives its handlers
};

}  // namespace kovra::monitor
