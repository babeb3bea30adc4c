// The kernel launch paths every launch entry point shares. A runtime launch
// opens its runtime frame and launches through the driver entry point the
// real runtime uses for it, so a client sees a runtime and a driver callback
// with one correlation id; a driver launch opens its driver frame and runs the
// kernel.
#pragma once

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include "kovra_sim/control.h"

namespace kovra::sim {

struct Launch {
  unsigned grid[3] = {1, 1, 1};
  unsigned block[3] = {1, 1, 1};
  std::size_t shared = 0;
  CUstream stream = nullptr;
};

// The configuration cuLaunchKernelEx takes for `l`, with no attributes.
inline CUlaunchConfig ToDriverConfig(const Launch& l) {
  CUlaunchConfig config{};
  config.gridDimX = l.grid[0];
  config.gridDimY = l.grid[1];
  config.gridDimZ = l.grid[2];
  config.blockDimX = l.block[0];
  config.blockDimY = l.block[1];
  config.blockDimZ = l.block[2];
  config.sharedMemBytes = static_cast<unsigned>(l.shared);
  config.hStream = l.stream;
  return config;
}

inline Launch ToLaunch(dim3 grid, dim3 block, std::size_t shared, cudaStream_t stream) {
  return {{grid.x, grid.y, grid.z}, {block.x, block.y, block.z}, shared, stream};
}

// The driver launch behind each runtime launch family.
enum class DriverLaunch { kKernel, kKernelPtsz, kCooperative, kCooperativePtsz, kEx, kExPtsz };

// A runtime launch of `func` (a host stub or cudaKernel_t; anything else, a
// CUfunction included, is cudaErrorInvalidDeviceFunction) under callback id
// `cbid` with `params` as its parameter struct.
cudaError_t RuntimeLaunch(CUpti_CallbackId cbid, const char* name, const void* params, const void* func,
                          const Launch& launch, DriverLaunch driver);

// The parameters of __cudaLaunchKernel (and its _ptsz form) in their declared
// order. The toolkit describes no parameter struct for it, so clients must
// not rely on this one.
struct LaunchEntryParams {
  cudaKernel_t kernel;
  dim3 gridDim;
  dim3 blockDim;
  void** args;
  size_t sharedMem;
  cudaStream_t stream;
};

// Where a driver launch's block shape and shared memory size come from: its
// own arguments (which invalidate the legacy shape), or the shape the legacy
// calls set on the function.
enum class LaunchShape { kGiven, kLegacy };

// A driver launch of `f` under callback id `cbid` with `params` as its
// parameter struct.
CUresult DriverLaunchKernel(CUpti_CallbackId cbid, const char* name, const void* params, CUfunction f,
                            const Launch& launch, LaunchShape shape = LaunchShape::kGiven);

// Launches through the driver entry point of `driver` (with its callbacks).
CUresult CallDriverLaunch(DriverLaunch driver, CUfunction f, const Launch& launch);

// The per-thread-stream driver entry points, defined where the toolkit's
// headers map the names to them.
CUresult CallDriverLaunchPtsz(DriverLaunch driver, CUfunction f, const Launch& launch);

// Launches `f` through a control-API launch entry (host stub or cudaKernel_t
// for the runtime forms); returns its cudaError_t or CUresult as an int.
int LaunchThrough(LaunchEntry entry, CUfunction f, const Launch& launch);
// The _ptsz forms of LaunchThrough, where the headers name them.
int LaunchThroughPtsz(LaunchEntry entry, CUfunction f, const Launch& launch);

}  // namespace kovra::sim
