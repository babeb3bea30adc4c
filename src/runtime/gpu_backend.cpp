#include "runtime/gpu_backend.h"

namespace kovra {
namespace {

void SetReasonOnce(std::string& reason, const char* text) {
  if (reason.empty()) reason = text;
}

}  // namespace

std::shared_ptr<IGpuBackend> CreateNvidiaBackend(std::string& reason) {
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
