// The CUDA driver functions profiling needs, reached through the runtime's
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
  PFN_cuCtxPopCurrent_v4000 cuCtxPopCurrent = nullptr;
};

// The resolved functions; one the runtime cannot provide is null.
DriverApi Driver();

// The calling thread's current context, or null when there is none or the
// driver cannot be reached.
CUcontext CurrentContext();

// True when `context` is not null and is exactly the calling thread's current
// context.
bool IsContextCurrent(CUcontext context);

// Makes `context` current on the calling thread for the object's life when it
// is not already (pushing it), and pops it again at the end, so a thread that
// had no context, or another one, is left as it was.
class ScopedCurrentContext {
 public:
  explicit ScopedCurrentContext(CUcontext context);
  ~ScopedCurrentContext();
  ScopedCurrentContext(const ScopedCurrentContext&) = delete;
  ScopedCurrentContext& operator=(const ScopedCurrentContext&) = delete;

  // True when `context` is current now.
  bool ok() const { return current_; }

 private:
  bool current_ = false;
  bool pushed_ = false;
};

}  // namespace kovra
