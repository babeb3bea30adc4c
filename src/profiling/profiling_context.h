// The CUDA context in which PC sampling and SASS metrics run. Found once and
// then kept for the life of the backend: it is never released, because the
// primary context it usually is belongs to the application as well.
#pragma once

#include <cuda.h>

#include <atomic>

namespace kovra {

class ProfilingContext {
 public:
  CUcontext Get() const { return ctx_.load(std::memory_order_acquire); }

  // At Start: the calling thread's current context, else the primary context
  // that cudaFree(nullptr) makes the runtime create and make current.
  CUcontext FindAtStart();

  // At the first PC-sampling configuration: as FindAtStart, then device 0's
  // primary context retained (not made current).
  CUcontext FindForConfiguration();

 private:
  // Written by Start and by the configuration (on scope threads), read by
  // collection and SASS flushes without a lock.
  std::atomic<CUcontext> ctx_{nullptr};
};

}  // namespace kovra
