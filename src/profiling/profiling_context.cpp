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
  const DriverApi driver = Driver();
  if (driver.cuDeviceGet != nullptr && driver.cuDevicePrimaryCtxRetain != nullptr &&
      driver.cuCtxPushCurrent != nullptr) {
    CUdevice device = 0;
    driver.cuDeviceGet(&device, 0);
    CUcontext primary = nullptr;
    driver.cuDevicePrimaryCtxRetain(&primary, device);
    if (primary != nullptr) driver.cuCtxPushCurrent(primary);
    ctx = primary;
  }
  ctx_.store(ctx, std::memory_order_release);
  return ctx;
}

}  // namespace kovra
