#include "runtime/gpu_backend.h"

#include "collectors/cuda_collector.h"
#include "runtime/nvml_backend.h"

namespace kovra {
namespace {

void SetReasonOnce(std::string& reason, const char* text) {
  if (reason.empty()) reason = text;
}

}  // namespace

std::shared_ptr<IGpuBackend> CreateNvidiaBackend(std::string& reason) {
  // NVML names devices by UUID; the records name them by CUDA index.
  std::vector<std::string> cuda_uuids;
  for (const CudaStaticDeviceInfo& device : nvidia::CudaCollector().Collect()) {
    cuda_uuids.resize(static_cast<std::size_t>(device.id) + 1);
    cuda_uuids[static_cast<std::size_t>(device.id)] = device.uuid;
  }
  if (auto backend = StartNvmlBackend(ActiveOptions().telemetry_rate_ms, std::move(cuda_uuids), reason)) {
    return backend;
  }
  SetReasonOnce(reason, "NVIDIA telemetry not available (KOVRA_ENABLE_NVIDIA=OFF or NVML not found).");
  return nullptr;
}

std::shared_ptr<IGpuBackend> CreateAmdBackend(std::string& reason) {
  SetReasonOnce(reason, "AMD telemetry not available (KOVRA_ENABLE_AMD=OFF or ROCm not found).");
  return nullptr;
}

std::shared_ptr<IGpuBackend> SelectGpuBackend(BackendKind kind, std::string& reason) {
  reason.clear();
  switch (kind) {
    case BackendKind::Nvidia:
      if (auto backend = CreateNvidiaBackend(reason)) return backend;
      SetReasonOnce(reason, "Requested backend=nvidia but NVML is unavailable.");
      return nullptr;
    case BackendKind::Amd:
      if (auto backend = CreateAmdBackend(reason)) return backend;
      SetReasonOnce(reason, "Requested backend=amd but ROCm is unavailable.");
      return nullptr;
    case BackendKind::None:
      return nullptr;
    case BackendKind::Auto:
    default:
      if (auto backend = CreateNvidiaBackend(reason)) return backend;
      if (auto backend = CreateAmdBackend(reason)) return backend;
      SetReasonOnce(reason, "No GPU backend available (NVML/ROCm not compiled in or not available).");
      return nullptr;
  }
}

}  // namespace kovra
