#include "collectors/cuda_collector.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace kovra {

std::string FormatGpuUuid(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "GPU-";
  text.reserve(40);
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) text.push_back('-');
    text.push_back(kHex[bytes[k] >> 4]);
    text.push_back(kHex[bytes[k] & 0x0f]);
  }
  return text;
}

namespace nvidia {

std::vector<CudaStaticDeviceInfo> CudaCollector::Collect() {
  std::vector<CudaStaticDeviceInfo> devices;
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess) return devices;
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    cudaDeviceProp prop{};
    if (cudaGetDeviceProperties(&prop, ordinal) != cudaSuccess) continue;
    CudaStaticDeviceInfo info;
    info.id = ordinal;
    // The name field need not hold a NUL: never read past its end.
    const char* name_end = std::find(std::begin(prop.name), std::end(prop.name), '\0');
    info.name.assign(static_cast<const char*>(prop.name), name_end);
    std::array<std::uint8_t, 16> uuid{};
    std::memcpy(uuid.data(), prop.uuid.bytes, uuid.size());
    info.uuid = FormatGpuUuid(uuid);
    info.compute_major = prop.major;
    info.compute_minor = prop.minor;
    info.l2_cache_size = prop.l2CacheSize;
    // The low 32 bits of the size, as the record holds a 32-bit value.
    info.shared_mem_per_block = static_cast<std::int32_t>(static_cast<std::uint32_t>(prop.sharedMemPerBlock));
    info.regs_per_block = prop.regsPerBlock;
    info.multi_processor_count = prop.multiProcessorCount;
    info.warp_size = prop.warpSize;
    devices.push_back(std::move(info));
  }
  return devices;
}

}  // namespace nvidia
}  // namespace kovra
