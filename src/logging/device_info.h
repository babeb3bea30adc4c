#pragma once

#include <cstdint>
#include <string>

#include "logging/record_members.h"

namespace kovra {

// Telemetry of one GPU at one moment, as a GPU telemetry backend reports it.
// Members: see KOVRA_DEVICE_SAMPLE_MEMBERS.
struct DeviceSample {
  KOVRA_DEVICE_SAMPLE_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

// Static properties of one CUDA device; the CUDA device collector fills it.
// Members: see KOVRA_CUDA_STATIC_DEVICE_MEMBERS.
struct CudaStaticDeviceInfo {
  KOVRA_CUDA_STATIC_DEVICE_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

}  // namespace kovra
