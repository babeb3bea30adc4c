// The launch entry points beside cudaLaunchKernel and cuLaunchKernel:
// cooperative and extended launches, the <<<>>> entry nvcc 13 compiles to,
// and the legacy driver launches whose shape earlier calls set.
// The legacy launch calls are deprecated, not gone: this file defines or
// hands them out.
#define CUDA_ENABLE_DEPRECATED 1
#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "callbacks.h"
#include "launch.h"
#include "state.h"

using kovra::sim::DriverLaunch;
using kovra::sim::Launch;
using kovra::sim::LaunchEntryParams;
using kovra::sim::ToLaunch;

// The host stub nvcc 13 emits for kernel<<<...>>>(...) calls this with the
// kernel's cudaKernel_t. The toolkit declares it for device compilation only.
extern "C" cudaError_t CUDARTAPI __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args,
                                                    size_t sharedMem, cudaStream_t stream);

namespace {

// Only the grid, block, shared size and stream are copied; launch attributes in the config are not
// read.
Launch FromConfig(const CUlaunchConfig& c) {
  return {{c.gridDimX, c.gridDimY, c.gridDimZ}, {c.blockDimX, c.blockDimY, c.blockDimZ}, c.sharedMemBytes, c.hStream};
}

}  // namespace

// The kernel's cudaKernel_t serves as the function handle, and RuntimeLaunch resolves it. The
// launch goes through cuLaunchKernel.
cudaError_t CUDARTAPI __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args,
                                         size_t sharedMem, cudaStream_t stream) {
  const LaunchEntryParams params{kernel, gridDim, blockDim, args, sharedMem, stream};
  return kovra::sim::RuntimeLaunch(CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000, "__cudaLaunchKernel", &params,
                                   kernel, ToLaunch(gridDim, blockDim, sharedMem, stream), DriverLaunch::kKernel);
}

cudaError_t CUDARTAPI cudaLaunchCooperativeKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                                  size_t sharedMem, cudaStream_t stream) {
  const cudaLaunchCooperativeKernel_v9000_params params{func, gridDim, blockDim, args, sharedMem, stream};
  // The runtime cooperative form launches through cuLaunchCooperativeKernel, which opens the
  // nested driver frame.
  return kovra::sim::RuntimeLaunch(CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_v9000,
                                   "cudaLaunchCooperativeKernel", &params, func,
                                   ToLaunch(gridDim, blockDim, sharedMem, stream), DriverLaunch::kCooperative);
}

// Only the dimensions, dynamic shared size and stream of the config are used; its attributes are
// not read.
cudaError_t CUDARTAPI cudaLaunchKernelExC(const cudaLaunchConfig_t* config, const void* func, void** args) {
  const cudaLaunchKernelExC_v11060_params params{config, func, args};
  if (config == nullptr) {
    // Refused inside the frame, as every other launch failure.
    return kovra::sim::RuntimeLaunch(CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_v11060, "cudaLaunchKernelExC",
                                     &params, nullptr, Launch{}, DriverLaunch::kEx);
  }
  return kovra::sim::RuntimeLaunch(
      CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_v11060, "cudaLaunchKernelExC", &params, func,
      ToLaunch(config->gridDim, config->blockDim, config->dynamicSmemBytes, config->stream), DriverLaunch::kEx);
}

CUresult CUDAAPI cuLaunchCooperativeKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY,
                                           unsigned int gridDimZ, unsigned int blockDimX, unsigned int blockDimY,
                                           unsigned int blockDimZ, unsigned int sharedMemBytes, CUstream hStream,
                                           void** kernelParams) {
  const cuLaunchCooperativeKernel_params params{f,         gridDimX,  gridDimY,       gridDimZ, blockDimX,
                                                blockDimY, blockDimZ, sharedMemBytes, hStream,  kernelParams};
  // The aggregate fills Launch in field order: grid, block, shared, stream. The default kGiven
  // shape clears any legacy shape stored on f.
  return kovra::sim::DriverLaunchKernel(CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel, "cuLaunchCooperativeKernel",
                                        &params, f,
                                        {{gridDimX, gridDimY, gridDimZ}, {blockDimX, blockDimY, blockDimZ},
                                         sharedMemBytes, hStream});
}

CUresult CUDAAPI cuLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** kernelParams, void** extra) {
  const cuLaunchKernelEx_params params{config, f, kernelParams, extra};
  // With no config, a null function is passed. It fails the registered-function lookup, so the
  // call exits with CUDA_ERROR_INVALID_HANDLE inside its frame.
  if (config == nullptr) {
    return kovra::sim::DriverLaunchKernel(CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx, "cuLaunchKernelEx", &params,
                                          nullptr, Launch{});
  }
  return kovra::sim::DriverLaunchKernel(CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx, "cuLaunchKernelEx", &params, f,
                                        FromConfig(*config));
}

// The legacy launch path: the block shape and shared memory size are set on
// the function first (cuFuncSetBlockShape and cuFuncSetSharedSize, with the
// other driver calls), and cuLaunch/cuLaunchGrid give only the grid.
namespace {

// A grid extent of the legacy launches, which take them as int: a negative
// one becomes 0, which the launch refuses.
unsigned GridExtent(int v) { return v > 0 ? static_cast<unsigned>(v) : 0u; }

}  // namespace

// The grid stays 1×1×1 from Launch{}; the block shape and shared size come from the function's
// stored legacy shape.
CUresult CUDAAPI cuLaunch(CUfunction f) {
  const cuLaunch_params params{f};
  return kovra::sim::DriverLaunchKernel(CUPTI_DRIVER_TRACE_CBID_cuLaunch, "cuLaunch", &params, f, Launch{},
                                        kovra::sim::LaunchShape::kLegacy);
}

// The z extent stays 1. For example, cuLaunchGrid(f, -3, 2) launches grid 0×2×1, which is refused.
CUresult CUDAAPI cuLaunchGrid(CUfunction f, int grid_width, int grid_height) {
  const cuLaunchGrid_params params{f, grid_width, grid_height};
  Launch launch;
  launch.grid[0] = GridExtent(grid_width);
  launch.grid[1] = GridExtent(grid_height);
  return kovra::sim::DriverLaunchKernel(CUPTI_DRIVER_TRACE_CBID_cuLaunchGrid, "cuLaunchGrid", &params, f, launch,
                                        kovra::sim::LaunchShape::kLegacy);
}

CUresult CUDAAPI cuLaunchGridAsync(CUfunction f, int grid_width, int grid_height, CUstream hStream) {
  const cuLaunchGridAsync_params params{f, grid_width, grid_height, hStream};
  Launch launch;
  launch.grid[0] = GridExtent(grid_width);
  launch.grid[1] = GridExtent(grid_height);
  // Unlike cuLaunchGrid, which leaves the null stream from Launch{}, this form carries the
  // caller's stream.
  launch.stream = hStream;
  return kovra::sim::DriverLaunchKernel(CUPTI_DRIVER_TRACE_CBID_cuLaunchGridAsync, "cuLaunchGridAsync", &params, f,
                                        launch, kovra::sim::LaunchShape::kLegacy);
}

// One cooperative launch per device under one call, and so one correlation
// id: each device's kernel record carries it. The launches must agree on
// their shape, each stream must be an explicit stream of its function's
// context, and no device may appear twice.
CUresult CUDAAPI cuLaunchCooperativeKernelMultiDevice(CUDA_LAUNCH_PARAMS* launchParamsList, unsigned int numDevices,
                                                      unsigned int flags) {
  using kovra::sim::KernelRun;
  // Both checks come before the frame, so these failures raise no callback.
  if (kovra::sim::NoDriver()) return CUDA_ERROR_NO_DEVICE;
  if (!kovra::sim::DriverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
  const cuLaunchCooperativeKernelMultiDevice_params params{launchParamsList, numDevices, flags};
  kovra::sim::Machine& m = kovra::sim::Machine::Get();
  const char* symbol = nullptr;
  // Only the first entry's function names the frame. A null list or zero count gives no symbol and
  // is refused after the frame opens.
  if (launchParamsList != nullptr && numDevices > 0) {
    std::lock_guard lock(m.mu_);
    if (m.functions_.count(launchParamsList[0].function) != 0) symbol = launchParamsList[0].function->name;
  }
  kovra::sim::ApiCall call(CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernelMultiDevice,
                           "cuLaunchCooperativeKernelMultiDevice", &params, symbol);
  if (auto injected = call.Injected()) return call.Exit(static_cast<CUresult>(*injected));
  // Any flag bit outside these two makes the call fail with CUDA_ERROR_INVALID_VALUE.
  constexpr unsigned kKnownFlags =
      CUDA_COOPERATIVE_LAUNCH_MULTI_DEVICE_NO_PRE_LAUNCH_SYNC | CUDA_COOPERATIVE_LAUNCH_MULTI_DEVICE_NO_POST_LAUNCH_SYNC;
  if (launchParamsList == nullptr || numDevices == 0 || (flags & ~kKnownFlags) != 0) {
    return call.Exit(CUDA_ERROR_INVALID_VALUE);
  }
  // Every entry is validated and turned into a run before any kernel runs, so a bad entry anywhere
  // refuses the call with no kernel launched.
  std::vector<KernelRun> runs(numDevices);
  {
    std::lock_guard lock(m.mu_);
    std::vector<int> devices;
    for (unsigned i = 0; i < numDevices; ++i) {
      const CUDA_LAUNCH_PARAMS& p = launchParamsList[i];
      const CUDA_LAUNCH_PARAMS& first = launchParamsList[0];
      if (m.functions_.count(p.function) == 0) return call.Exit(CUDA_ERROR_INVALID_HANDLE);
      const auto raw = reinterpret_cast<std::uintptr_t>(p.hStream);
      // The values 1 and 2 are the CU_STREAM_LEGACY and CU_STREAM_PER_THREAD handles. These, the
      // null stream and unregistered streams are all refused.
      if (p.hStream == nullptr || raw == 1 || raw == 2 || m.streams_.count(p.hStream) == 0) {
        return call.Exit(CUDA_ERROR_INVALID_HANDLE);
      }
      // The stream must belong to the same context as the function's module.
      if (p.hStream->ctx != p.function->module->ctx) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
      // Each entry is compared with entry 0, which trivially matches itself; any difference in
      // grid, block or shared size is refused.
      if (p.gridDimX != first.gridDimX || p.gridDimY != first.gridDimY || p.gridDimZ != first.gridDimZ ||
          p.blockDimX != first.blockDimX || p.blockDimY != first.blockDimY || p.blockDimZ != first.blockDimZ ||
          p.sharedMemBytes != first.sharedMemBytes) {
        return call.Exit(CUDA_ERROR_INVALID_VALUE);
      }
      // Devices are compared through the streams' contexts, so two streams in contexts on device 0
      // make the second entry fail with CUDA_ERROR_INVALID_DEVICE.
      const int device = p.hStream->ctx->device;
      for (int seen : devices) {
        if (seen == device) return call.Exit(CUDA_ERROR_INVALID_DEVICE);
      }
      devices.push_back(device);
      KernelRun& run = runs[i];
      run.function = p.function;
      run.ctx = p.hStream->ctx;
      run.stream = p.hStream;
      run.grid[0] = p.gridDimX;
      run.grid[1] = p.gridDimY;
      run.grid[2] = p.gridDimZ;
      run.block[0] = p.blockDimX;
      run.block[1] = p.blockDimY;
      run.block[2] = p.blockDimZ;
      run.dynamic_shared = p.sharedMemBytes;
      // These are given-shape launches, so, as in DriverLaunchKernel, each function's stored
      // legacy shape is reset.
      for (int& extent : p.function->legacy_block) extent = 0;
      p.function->legacy_shared = 0;
    }
  }
  // Runs go in list order after the lock is released. The first failure ends the call with its
  // code, and later runs do not start.
  for (const KernelRun& run : runs) {
    const CUresult r = kovra::sim::RunKernel(run, call.correlation_id());
    if (r != CUDA_SUCCESS) return call.Exit(r);
  }
  return call.Exit(CUDA_SUCCESS);
}

namespace kovra::sim {

namespace {

dim3 Dim(const unsigned (&v)[3]) { return dim3(v[0], v[1], v[2]); }

// Reproduces a launch through the legacy calls. It first stores the shape on f with
// cuFuncSetBlockShape and cuFuncSetSharedSize, then calls the legacy launch, which supplies only
// the grid. The result is returned as a CUresult in an int.
int LaunchLegacy(LaunchEntry entry, CUfunction f, const Launch& l) {
  const bool one_block = l.grid[0] == 1 && l.grid[1] == 1;
  // The legacy grid has only width and height, so z must be 1, and cuLaunch runs a single block,
  // so its grid must be 1×1. These refusals return before any driver call, so no callback fires.
  if (l.grid[2] != 1 || (entry == LaunchEntry::kDriverLegacy && !one_block) || l.shared > UINT32_MAX) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  CUresult r = cuFuncSetBlockShape(f, static_cast<int>(l.block[0]), static_cast<int>(l.block[1]),
                                   static_cast<int>(l.block[2]));
  // The shared size is set only when the block shape was accepted; the first failure is returned.
  if (r == CUDA_SUCCESS) r = cuFuncSetSharedSize(f, static_cast<unsigned>(l.shared));
  if (r != CUDA_SUCCESS) return r;
  const int width = static_cast<int>(l.grid[0]);
  const int height = static_cast<int>(l.grid[1]);
  // The default case can only be kDriverLegacyGridAsync, since LaunchThrough sends just the three
  // legacy entries here.
  switch (entry) {
    case LaunchEntry::kDriverLegacy:
      return cuLaunch(f);
    case LaunchEntry::kDriverLegacyGrid:
      return cuLaunchGrid(f, width, height);
    default:
      return cuLaunchGridAsync(f, width, height, l.stream);
  }
}

}  // namespace

// Routes each control-API entry to the public entry point it names, so the launch raises the same
// callbacks a program would. The runtime forms receive f as a host stub (HostFunction) or a
// cudaKernel_t (KernelHandle). Every entry not listed is passed to LaunchThroughPtsz.
int LaunchThrough(LaunchEntry entry, CUfunction f, const Launch& l) {
  // Only the driver forms use this cast; the runtime forms pass the size_t, so RuntimeLaunch can
  // refuse values over UINT32_MAX.
  const unsigned shared = static_cast<unsigned>(l.shared);
  switch (entry) {
    case LaunchEntry::kRuntimeCooperative:
      return cudaLaunchCooperativeKernel(HostFunction(f), Dim(l.grid), Dim(l.block), nullptr, l.shared, l.stream);
    case LaunchEntry::kRuntimeExC: {
      cudaLaunchConfig_t config{};
      config.gridDim = Dim(l.grid);
      config.blockDim = Dim(l.block);
      config.dynamicSmemBytes = l.shared;
      config.stream = l.stream;
      return cudaLaunchKernelExC(&config, HostFunction(f), nullptr);
    }
    case LaunchEntry::kRuntimeStub:
      // The stub entry takes the kernel handle, not the host function, as nvcc's generated stub
      // does.
      return __cudaLaunchKernel(KernelHandle(f), Dim(l.grid), Dim(l.block), nullptr, l.shared, l.stream);
    case LaunchEntry::kDriverCooperative:
      return cuLaunchCooperativeKernel(f, l.grid[0], l.grid[1], l.grid[2], l.block[0], l.block[1], l.block[2], shared,
                                       l.stream, nullptr);
    case LaunchEntry::kDriverEx: {
      const CUlaunchConfig config = ToDriverConfig(l);
      return cuLaunchKernelEx(&config, f, nullptr, nullptr);
    }
    case LaunchEntry::kDriverLegacy:
    case LaunchEntry::kDriverLegacyGrid:
    case LaunchEntry::kDriverLegacyGridAsync:
      return LaunchLegacy(entry, f, l);
    default:
      return LaunchThroughPtsz(entry, f, l);
  }
}

}  // namespace kovra::sim
