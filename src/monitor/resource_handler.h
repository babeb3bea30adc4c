#pragma once

#include "monitor/cupti_handler.h"

namespace kovra::monitor {

class CuptiBackend;

// Module loads: keeps a copy of every GPU code module loaded while the monitor
// is subscribed, so that profiling can later map instructions to source lines.
class ResourceHandler final : public ICuptiHandler {
 public:
  explicit ResourceHandler(CuptiBackend* backend) : backend_(backend) {}

  bool IsHandled(std::uint32_t domain, std::uint32_t callback_id) const override;
  void HandleCallback(std::uint32_t domain, std::uint32_t callback_id, const void* data) override;
  const char* GetName() const override { return "ResourceHandler"; }
  std::vector<std::uint32_t> GetDomains() const override;
  std::vector<CallbackId> GetCallbacks() const override;
  std::vector<std::uint32_t> GetActivityKinds() const override { return {}; }
  bool HandleActivity(const void*, const ClockMap&) override { return false; }

 private:
  CuptiBackend* backend_;  // outlives its handlers
};

}  // namespace kovra::monitor
