#pragma once

#include "monitor/cupti_handler.h"

namespace kovra {
struct MemoryEvent;
}

namespace kovra::monitor {

class CuptiBackend;
struct ActivityRecord;

// Allocations and frees (track_memory): API times, scope path and stack at
// the call, joined by correlation id with CUPTI's memory record (kind
// MEMORY2, one record per allocation and one per free) into one Memory record
// for the ring. Registered only when the session tracks memory, so without
// it no allocation call pays anything beyond the dispatcher's id check.
class MemoryHandler final : public ICuptiHandler {
 public:
  explicit MemoryHandler(CuptiBackend* backend) : backend_(backend) {}

  bool IsHandled(std::uint32_t domain, std::uint32_t callback_id) const override;
  void HandleCallback(std::uint32_t domain, std::uint32_t callback_id, const void* data) override;
  const char* GetName() const override { return "MemoryHandler"; }
  std::vector<std::uint32_t> GetDomains() const override;
  std::vector<CallbackId> GetCallbacks() const override { return {}; }
  std::vector<std::uint32_t> GetActivityKinds() const override;
  bool HandleActivity(const void* record, const ClockMap& clock) override;

 private:
  CuptiBackend* backend_;  // outlives its handlers
};

// True for the runtime and driver calls that allocate or free memory CUPTI
// reports (each makes one memory record when it succeeds).
bool IsMemoryCall(std::uint32_t domain, std::uint32_t callback_id);

// The members of a memory_event line that come from its record (all but the
// session's head members).
void FillMemoryEvent(MemoryEvent& event, const ActivityRecord& record);

}  // namespace kovra::monitor
