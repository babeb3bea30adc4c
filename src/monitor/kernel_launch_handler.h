#pragma once

#include <cupti.h>

#include "monitor/cupti_handler.h"
#include "monitor/legacy_launch_shapes.h"

namespace kovra::monitor {

class CuptiBackend;

// Kernels, seen twice: at the launch call on the application thread (times,
// scope path, stack, launch configuration, occupancy query), and as CUPTI's
// kernel activity record on a buffer-walk thread, where the two halves are
// joined by correlation id into one Kernel record for the ring.
class KernelLaunchHandler final : public ICuptiHandler {
 public:
  explicit KernelLaunchHandler(CuptiBackend* backend) : backend_(backend) {}

  bool IsHandled(std::uint32_t domain, std::uint32_t callback_id) const override;
  void HandleCallback(std::uint32_t domain, std::uint32_t callback_id, const void* data) override;
  void HandleNestedCallback(std::uint32_t domain, std::uint32_t callback_id, const void* data) override;
  const char* GetName() const override { return "KernelLaunchHandler"; }
  std::vector<std::uint32_t> GetDomains() const override;
  std::vector<CallbackId> GetCallbacks() const override { return {}; }
  std::vector<std::uint32_t> GetActivityKinds() const override;
  bool HandleActivity(const void* record, const ClockMap& clock) override;

 private:
  // Reads the shape of a legacy launch; invalidates it on other launches.
  // `flags`: what the call is (see CallFlags).
  void TrackLegacyShape(std::uint32_t domain, std::uint32_t callback_id, std::uint8_t flags, const void* data);
  // A launch's API entry: its API side, configuration and occupancy.
  void RecordLaunchEntry(std::uint32_t domain, std::uint32_t callback_id, std::uint8_t flags,
                         const CUpti_CallbackData& data);
  // A nested launch's configuration and occupancy, for an outer call whose
  // parameters did not show them (the <<<>>> entry).
  void AddNestedLaunchDetails(std::uint32_t domain, std::uint32_t callback_id, const CUpti_CallbackData& data);

  CuptiBackend* backend_;  // outlives its handlers
  LegacyLaunchShapes legacy_shapes_;
};

// Which API a launched function handle belongs to. The runtime knows a kernel
// by its host stub or cudaKernel_t, the driver by its CUfunction, and each
// API's occupancy query accepts only its own kind of handle.
enum class LaunchApi { kRuntime, kDriver };

// Asks the launch's API how many blocks of `function` fit on one
// multiprocessor of the launch's device (that of `context`, the launch's
// context, or the calling thread's current device when null); fills
// occupancy and max_active_blocks. With a context, the calling thread's cache
// of earlier answers (and refusals, which leave both 0) for the same context,
// function and shape answers first.
void ComputeLaunchOccupancy(LaunchMetadata& metadata, const void* function, LaunchApi api,
                            const void* context = nullptr);
// Forgets every cached answer and refusal (a new session, a module loaded, a
// function's attributes or legacy launch shape set).
void InvalidateOccupancyCache();

}  // namespace kovra::monitor
