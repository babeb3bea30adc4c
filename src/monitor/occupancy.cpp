#include "monitor/occupancy.h"

#include <cuda_runtime_api.h>

#include <algorithm>

namespace kovra::monitor {

DeviceLimits DeviceLimitsCache::Get(std::int32_t device) {
  std::lock_guard lock(mutex_);
  auto it = limits_.find(device);
  if (it == limits_.end()) {
    DeviceLimits limits;
    cudaDeviceProp prop{};
    if (cudaGetDeviceProperties(&prop, device) == cudaSuccess) {
      limits.max_threads_per_sm = prop.maxThreadsPerMultiProcessor;
      limits.warp_size = prop.warpSize;
      limits.regs_per_sm = prop.regsPerMultiprocessor;
      limits.shared_mem_per_sm = static_cast<std::int32_t>(prop.sharedMemPerMultiprocessor);
      limits.max_blocks_per_sm = prop.maxBlocksPerMultiProcessor;
    }
    it = limits_.emplace(device, limits).first;
  }
  return it->second;
}

DeviceLimitsCache& DeviceLimitsCache::Instance() {
  static DeviceLimitsCache cache;
  return cache;
}

OccupancyBreakdown ComputeOccupancyBreakdown(const OccupancyInput& in, const DeviceLimits& L) {
  OccupancyBreakdown out;
  // A device reporting a zero warp size would divide by zero below.
  if (L.warp_size <= 0) return out;
  // Per-block figures are worked out wide: the launch shape and the record's
  // sizes are whatever the application and CUPTI reported, and an absurd one
  // must give a poor occupancy, not an overflow.
  const std::int64_t warps_per_block = (std::int64_t{in.threads_per_block} + L.warp_size - 1) / L.warp_size;
  const std::int32_t max_warps = L.max_threads_per_sm / L.warp_size;
  std::int32_t lim_warps = 0;
  std::int32_t lim_regs = 0;
  if (warps_per_block > 0) {
    lim_warps = static_cast<std::int32_t>(max_warps / warps_per_block);
    std::int64_t regs_per_block = 0;
    if (in.num_regs > 0) {
      regs_per_block = warps_per_block * ((std::int64_t{in.num_regs} * L.warp_size + 255) / 256) * 256;
    }
    lim_regs = in.num_regs > 0 && regs_per_block > 0 ? static_cast<std::int32_t>(L.regs_per_sm / regs_per_block)
                                                     : lim_warps;
  }
  const std::int64_t smem_per_block = std::int64_t{in.static_shared_bytes} + in.dyn_shared_bytes;
  std::int32_t lim_smem =
      smem_per_block > 0 ? static_cast<std::int32_t>(L.shared_mem_per_sm / smem_per_block) : lim_warps;
  const std::int32_t c = std::min({lim_warps, lim_regs, L.max_blocks_per_sm});
  // The runtime's answer, below what warps, registers and the block limit
  // allow, can only come from shared memory.
  if (in.max_active_blocks > 0 && smem_per_block > 0 && in.max_active_blocks < c) lim_smem = in.max_active_blocks;

  if (max_warps > 0 && warps_per_block > 0) {
    const auto share = [&](std::int32_t blocks) {
      return std::min(1.0f, static_cast<float>(blocks * warps_per_block) / static_cast<float>(max_warps));
    };
    out.warp_occupancy = share(lim_warps);
    out.reg_occupancy = share(lim_regs);
    out.smem_occupancy = share(lim_smem);
    out.block_occupancy = share(L.max_blocks_per_sm);
  }
  float lowest = out.warp_occupancy;
  const std::pair<float, const char*> others[] = {
      {out.reg_occupancy, "registers"}, {out.smem_occupancy, "shared_mem"}, {out.block_occupancy, "blocks"}};
  for (const auto& [value, name] : others) {
    if (value < lowest) {
      lowest = value;
      out.limiting_resource = name;
    }
  }
  return out;
}

}  // namespace kovra::monitor
