#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kovra::monitor {

// What limits how many blocks of a kernel one multiprocessor holds.
struct DeviceLimits {
  std::int32_t max_threads_per_sm = 2048;
  std::int32_t warp_size = 32;
  std::int32_t regs_per_sm = 65536;
  std::int32_t shared_mem_per_sm = 49152;
  std::int32_t max_blocks_per_sm = 32;
};

// Device limits by ordinal, each queried once (cudaGetDeviceProperties). A
// device whose query fails keeps the defaults above for good.
class DeviceLimitsCache {
 public:
  DeviceLimits Get(std::int32_t device);
  // The process-wide cache the kernel handler uses.
  static DeviceLimitsCache& Instance();

 private:
  std::mutex mutex_;  // the device-limits lock; may be taken inside launch_mutex_
  std::unordered_map<std::int32_t, DeviceLimits> limits_;
};

// The kernel's launch shape and resource use, as the breakdown reads them.
struct OccupancyInput {
  std::int32_t threads_per_block = 0;
  std::int32_t num_regs = 0;
  std::int32_t static_shared_bytes = 0;
  std::int32_t dyn_shared_bytes = 0;
  std::int32_t max_active_blocks = 0;  // the runtime's answer at launch, 0 if unknown
};

struct OccupancyBreakdown {
  float reg_occupancy = 0.0f;
  float smem_occupancy = 0.0f;
  float warp_occupancy = 0.0f;
  float block_occupancy = 0.0f;
  const char* limiting_resource = "warps";
};

// Occupancy each resource allows on its own (0..1), and the one that limits.
OccupancyBreakdown ComputeOccupancyBreakdown(const OccupancyInput& in, const DeviceLimits& limits);

}  // namespace kovra::monitor
