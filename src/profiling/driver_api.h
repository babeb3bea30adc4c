// The four CUDA driver functions profiling needs, reached through the runtime's
// entry-point query so that the recorder never links the driver library and
// still loads on a machine without one.
#pragma once

#include <cuda.h>
#include <cudaTypedefs.h>

namespace kovra {

struct DriverApi {
  PFN_cuCtxGetCurrent_v4000 cuCtxGetCurrent = nullptr;
  PFN_cuDeviceGet_v2000 cuDeviceGet = nullptr;
  PFN_cuDevicePrimaryCtxRetain_v7000 cuDevicePrimaryCtxRetain = nullptr;
  // The version-2 entry point: it is what the driver hands out for the
  // current API version.
  PFN_cuCtxPushCurrent_v4000 cuCtxPushCurrent = nullptr;
};

// The resolved functions; one the runtime cannot provide is null.
DriverApi Driver();

// The calling thread's current context, or null when there is none or the
// driver cannot be reached.
CUcontext CurrentContext();

// True when `context` is not null and is exactly the calling thread's current
// context.
bool IsContextCurrent(CUcontext context);

}  // namespace kovra
