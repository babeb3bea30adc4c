#pragma once
// Static properties of every CUDA device the process sees, for the init
// record. Queries the CUDA runtime afresh on each call; CUDA failures are
// silent (an empty list, or a device left out).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "collectors/system_collector.h"
#include "logging/device_info.h"

namespace kovra {

// "GPU-" and the 16 bytes as lowercase hex in groups of 8-4-4-4-12.
std::string FormatGpuUuid(const std::array<std::uint8_t, 16>& bytes);

namespace nvidia {

class CudaCollector : public ISystemCollector<CudaStaticDeviceInfo> {
 public:
  std::vector<CudaStaticDeviceInfo> Collect() override;
};

}  // namespace nvidia
}  // namespace kovra
