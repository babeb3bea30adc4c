#include "profiling/profiling_context.h"

#include <cuda_runtime_api.h>

#include "profiling/driver_api.h"

namespace kovra {

CUcontext ProfilingContext::FindAtStart() {
  CUcontext ctx = Get();
  if (ctx == nullptr) ctx = CurrentContext();
  if (ctx == nullptr) {
    cudaFree(nullptr);
    ctx = CurrentContext();
  }
  ctx_.store(ctx, std::memory_order_release);
  return ctx;
}

CUcontext ProfilingContext::FindForConfiguration() {
  CUcontext ctx = FindAtStart();
  if (ctx != nullptr) return ctx;
  // Retained, not made current: whoever uses it on a thread without a
  // context makes it current for that use only (ScopedCurrentContext).
  const DriverApi driver = Driver();
  if (driver.cuDeviceGet != nullptr && driver.cuDevicePrimaryCtxRetain != nullptr) {
    CUdevice device = 0;
    CUcontext primary = nullptr;
    if (driver.cuDeviceGet(&device, 0) == CUDA_SUCCESS) driver.cuDevicePrimaryCtxRetain(&primary, device);
    ctx = primary;
  }
  ctx_.store(ctx, std::memory_order_release);
  return ctx;
}

}  // namespace kovra
