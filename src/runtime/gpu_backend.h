#pragma once
// GPU telemetry backends: per-device samples (memory, utilisation, clocks,
// power, energy) for the "devices" arrays of the records. The NVIDIA factory
// builds an NVML backend when the library loads (nvml_backend.h); the ROCm one
// is not built into this system. Without a backend the session runs with empty
// device arrays and no periodic sampling.

#include <memory>
#include <string>
#include <vector>

#include "logging/device_info.h"
#include "runtime/options.h"

namespace kovra {

class IGpuBackend {
 public:
  virtual ~IGpuBackend() = default;
  // The latest round of samples, already formatted. Called on the program's
  // threads for every scope line: it must not block on the device.
  virtual DeviceSnapshot SampleDevices() = 0;
};

// Each factory writes its reason only while `reason` is still empty.
std::shared_ptr<IGpuBackend> CreateNvidiaBackend(std::string& reason);
std::shared_ptr<IGpuBackend> CreateAmdBackend(std::string& reason);

// Clears `reason`, then tries the factories `kind` names; the first reason
// written wins. A value outside the enumeration selects like `Auto`.
std::shared_ptr<IGpuBackend> SelectGpuBackend(BackendKind kind, std::string& reason);

}  // namespace kovra
