#pragma once

#include <cstdint>
#include <string>

namespace kovra {

// Telemetry of one GPU at one moment, as a GPU telemetry backend reports it.
// Memory is stored free, total, used; the record writes used, free, total.
struct DeviceSample {
  std::int32_t id = 0;
  std::string name;
  std::string uuid;
  std::string vendor;
  std::int32_t pci_bus = 0;
  std::uint64_t free_mib = 0;
  std::uint64_t total_mib = 0;
  std::uint64_t used_mib = 0;
  std::uint32_t util_gpu = 0;
  std::uint32_t util_mem = 0;
  std::uint32_t temp_c = 0;
  std::uint32_t power_mw = 0;
  std::uint32_t clk_gfx = 0;
  std::uint32_t clk_sm = 0;
  std::uint32_t clk_mem = 0;
  bool throttle_pwr = false;
  bool throttle_therm = false;
  std::uint64_t pcie_rx_bw = 0;
  std::uint64_t pcie_tx_bw = 0;
  // Cumulative energy counter of the device, mJ; 0 where it has none.
  std::uint64_t energy_mj = 0;
  // The device fell off the bus: every figure above is 0.
  bool lost = false;
};

// Static properties of one CUDA device; the CUDA device collector fills it.
struct CudaStaticDeviceInfo {
  std::int32_t id = 0;
  std::string name;
  std::string uuid;
  std::int32_t compute_major = 0;
  std::int32_t compute_minor = 0;
  std::int32_t l2_cache_size = 0;
  std::int32_t shared_mem_per_block = 0;
  std::int32_t regs_per_block = 0;
  std::int32_t multi_processor_count = 0;
  std::int32_t warp_size = 0;
};

}  // namespace kovra
