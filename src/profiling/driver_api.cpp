#include "profiling/driver_api.h"

#include <cuda_runtime_api.h>

#include <mutex>

namespace kovra {
namespace {

// Asking for the runtime's own version hands out each function's newest ABI,
// which is the one the PFN types of the toolkit describe.
template <typename Fn>
void Resolve(const char* name, Fn& out) {
  void* fn = nullptr;
  cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
  if (cudaGetDriverEntryPointByVersion(name, &fn, CUDART_VERSION, cudaEnableDefault, &status) ==
          cudaSuccess &&
      status == cudaDriverEntryPointSuccess) {
    out = reinterpret_cast<Fn>(fn);
  }
}

DriverApi ResolveDriver() {
  DriverApi api;
  Resolve("cuCtxGetCurrent", api.cuCtxGetCurrent);
  Resolve("cuDeviceGet", api.cuDeviceGet);
  Resolve("cuDevicePrimaryCtxRetain", api.cuDevicePrimaryCtxRetain);
  Resolve("cuCtxPushCurrent", api.cuCtxPushCurrent);
  Resolve("cuCtxPopCurrent", api.cuCtxPopCurrent);
  return api;
}

}  // namespace

DriverApi Driver() {
  // Only complete look-ups are kept: a process that first asked while no
  // driver answered asks again later.
  static std::mutex mutex;
  static DriverApi api;
  std::lock_guard lock(mutex);
  if (api.cuCtxGetCurrent == nullptr || api.cuDeviceGet == nullptr ||
      api.cuDevicePrimaryCtxRetain == nullptr || api.cuCtxPushCurrent == nullptr ||
      api.cuCtxPopCurrent == nullptr) {
    api = ResolveDriver();
  }
  return api;
}

CUcontext CurrentContext() {
  CUcontext ctx = nullptr;
  if (auto fn = Driver().cuCtxGetCurrent; fn == nullptr || fn(&ctx) != CUDA_SUCCESS) {
    return nullptr;
  }
  return ctx;
}

bool IsContextCurrent(CUcontext context) {
  if (context == nullptr) return false;
  CUcontext current = nullptr;
  auto fn = Driver().cuCtxGetCurrent;
  return fn != nullptr && fn(&current) == CUDA_SUCCESS && current == context;
}

ScopedCurrentContext::ScopedCurrentContext(CUcontext context) {
  if (context == nullptr) return;
  if (IsContextCurrent(context)) {
    current_ = true;
    return;
  }
  const DriverApi driver = Driver();
  if (driver.cuCtxPushCurrent == nullptr || driver.cuCtxPopCurrent == nullptr) return;
  pushed_ = current_ = driver.cuCtxPushCurrent(context) == CUDA_SUCCESS;
}

ScopedCurrentContext::~ScopedCurrentContext() {
  if (!pushed_) return;
  CUcontext popped = nullptr;
  Driver().cuCtxPopCurrent(&popped);
}

}  // namespace kovra
