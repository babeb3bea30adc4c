#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/record_members.h"

namespace kovra {

// Telemetry of one GPU at one moment, as a GPU telemetry backend reports it.
// Members: see KOVRA_DEVICE_SAMPLE_MEMBERS.
struct DeviceSample {
  KOVRA_DEVICE_SAMPLE_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

// One sampling round of every device, with its "devices" JSON array
// formatted when the round is made, so that the lines that carry it (every
// scope begin and end, for one) copy finished text instead of formatting each
// device object again. Immutable once made; copies share the round (a
// reference count, no allocation), so a record being written keeps its round
// alive while the sampling thread publishes the next one. A default-made
// snapshot has no device and is the array [].
class DeviceSnapshot {
 public:
  DeviceSnapshot() = default;
  // Formats the array (record_format.cpp). Implicit: a list of samples is a
  // snapshot wherever one is wanted.
  DeviceSnapshot(std::vector<DeviceSample> samples);  // NOLINT(google-explicit-constructor)

  const std::vector<DeviceSample>& samples() const noexcept;
  // The "devices" member's value exactly as a line writes it.
  std::string_view json() const noexcept;
  bool empty() const noexcept { return samples().empty(); }
  std::size_t size() const noexcept { return samples().size(); }

 private:
  struct Round {
    std::vector<DeviceSample> samples;
    std::string json;
  };
  std::shared_ptr<const Round> round_;  // null: no device
};

// Static properties of one CUDA device; the CUDA device collector fills it.
// Members: see KOVRA_CUDA_STATIC_DEVICE_MEMBERS.
struct CudaStaticDeviceInfo {
  KOVRA_CUDA_STATIC_DEVICE_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

}  // namespace kovra
