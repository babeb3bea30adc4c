#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <vector>

namespace kovra::monitor {

class ClockMap;

// What a handler learns at the CUDA API call and keeps, under the call's
// correlation id, until the call's activity record arrives.
struct LaunchMetadata {
  std::int64_t api_start_ns = 0;
  std::int64_t api_exit_ns = 0;  // 0 until the exit callback
  bool has_details = false;      // the launch configuration below is valid
  std::int32_t grid_x = 0;
  std::int32_t grid_y = 0;
  std::int32_t grid_z = 0;
  std::int32_t block_x = 0;
  std::int32_t block_y = 0;
  std::int32_t block_z = 0;
  std::int32_t dyn_shared_bytes = 0;
  float occupancy = 0.0f;
  std::int32_t max_active_blocks = 0;
  char user_scope[256] = {};
  std::uint32_t scope_depth = 0;
  std::uint64_t stack_hash = 0;
  // A graph launch: one call, a record per graph node, all with the call's
  // correlation id. Every record takes a copy; the entry stays until it
  // expires, which loses nothing.
  bool multi_record = false;
  // Records this call makes beyond the first, each under its correlation id
  // (a multi-device launch: one kernel per device). Each record but the last
  // takes a copy and counts this down; the last one takes the entry.
  std::uint32_t extra_records = 0;
  // Issued into a stream being captured (or, when the call's stream could not
  // be read, while a capture was in progress): the call went into a graph and
  // has no record of its own, so its expiry loses nothing.
  bool maybe_captured = false;
  // Steady-clock time the entry was recorded at: expiry must not follow the
  // wall clock, which can jump.
  std::int64_t recorded_steady_ns = 0;
};

struct CallbackId {
  std::uint32_t domain = 0;
  std::uint32_t id = 0;
  auto operator<=>(const CallbackId&) const = default;
};

// One concern of the monitor's CUPTI work. A handler names the callbacks and
// activity kinds it needs; the backend enables their union, the dispatcher
// routes API and resource callbacks to it, and the buffer walker offers it
// activity records.
class ICuptiHandler {
 public:
  virtual ~ICuptiHandler() = default;
  virtual bool IsHandled(std::uint32_t domain, std::uint32_t callback_id) const = 0;
  // `data` is CUPTI's callback data for the domain (CUpti_CallbackData for the
  // API domains, CUpti_ResourceData for resources); never null.
  virtual void HandleCallback(std::uint32_t domain, std::uint32_t callback_id, const void* data) = 0;
  // An API callback of a call made inside another handled call with the same
  // correlation id (the driver call inside a runtime call). The outer call
  // owns the pending entry; a handler may only add what the outer call could
  // not see. Ignored unless overridden.
  virtual void HandleNestedCallback(std::uint32_t /*domain*/, std::uint32_t /*callback_id*/, const void* /*data*/) {}
  virtual const char* GetName() const = 0;
  virtual std::vector<std::uint32_t> GetDomains() const = 0;
  virtual std::vector<CallbackId> GetCallbacks() const = 0;
  virtual std::vector<std::uint32_t> GetActivityKinds() const = 0;
  // True when the handler took the record. `clock` maps its CUPTI times onto
  // the host clock of API times.
  virtual bool HandleActivity(const void* record, const ClockMap& clock) = 0;
};

using HandlerList = std::vector<std::shared_ptr<ICuptiHandler>>;

}  // namespace kovra::monitor
