// The launch entry points beside cudaLaunchKernel and cuLaunchKernel:
// cooperative and extended launches, the <<<>>> entry nvcc 13 compiles to,
// and the legacy driver launches whose shape earlier calls set.
#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include "launch.h"
#include "state.h"

using kovra::sim::DriverLaunch;
using kovra::sim::Launch;
using kovra::sim::ToLaunch;

// The host stub nvcc 13 emits for kernel<<<...>>>(...) calls this with the
// kernel's cudaKernel_t. The toolkit declares it for device compilation only.
extern "C" cudaError_t CUDARTAPI __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args,
                                                    size_t sharedMem, cudaStream_t stream);

namespace {

// The parameters of __cudaLaunchKernel in its declared order. The toolkit
// describes no parameter struct for it, so clients must not rely on this one.
struct LaunchEntryParams {
  cudaKernel_t kernel;
  dim3 gridDim;
  dim3 blockDim;
  void** args;
  size_t sharedMem;
  cudaStream_t stream;
};

Launch FromConfig(const CUlaunchConfig& c) {
  return {{c.gridDimX, c.gridDimY, c.gridDimZ}, {c.blockDimX, c.blockDimY, c.blockDimZ}, c.sharedMemBytes, c.hStream};
}

}  // namespace

cudaError_t CUDARTAPI __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args,
                                         size_t sharedMem, cudaStream_t stream) {
  const LaunchEntryParams params{kernel, gridDim, blockDim, args, sharedMem, stream};
  return kovra::sim::RuntimeLaunch(CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000, "__cudaLaunchKernel", &params,
                                   kernel, ToLaunch(gridDim, blockDim, sharedMem, stream), DriverLaunch::kKernel);
}

cudaError_t CUDARTAPI cudaLaunchCooperativeKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                                  size_t sharedMem, cudaStream_t stream) {
  const cudaLaunchCooperativeKernel_v9000_params params{func, gridDim, blockDim, args, sharedMem, stream};
  return kovra::sim::RuntimeLaunch(CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_v9000,
                                   "cudaLaunchCooperativeKernel", &params, func,
                                   ToLaunch(gridDim, blockDim, sharedMem, stream), DriverLaunch::kCooperative);
}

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
  return kovra::sim::DriverLaunchKernel(CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel, "cuLaunchCooperativeKernel",
                                        &params, f,
                                        {{gridDimX, gridDimY, gridDimZ}, {blockDimX, blockDimY, blockDimZ},
                                         sharedMemBytes, hStream});
}

CUresult CUDAAPI cuLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** kernelParams, void** extra) {
  const cuLaunchKernelEx_params params{config, f, kernelParams, extra};
  if (config == nullptr) {
    return kovra::sim::DriverLaunchKernel(CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx, "cuLaunchKernelEx", &params,
                                          nullptr, Launch{});
  }
  return kovra::sim::DriverLaunchKernel(CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx, "cuLaunchKernelEx", &params, f,
                                        FromConfig(*config));
}

namespace kovra::sim {

namespace {

dim3 Dim(const unsigned (&v)[3]) { return dim3(v[0], v[1], v[2]); }

}  // namespace

int LaunchThrough(LaunchEntry entry, CUfunction f, const Launch& l) {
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
      return __cudaLaunchKernel(KernelHandle(f), Dim(l.grid), Dim(l.block), nullptr, l.shared, l.stream);
    case LaunchEntry::kDriverCooperative:
      return cuLaunchCooperativeKernel(f, l.grid[0], l.grid[1], l.grid[2], l.block[0], l.block[1], l.block[2], shared,
                                       l.stream, nullptr);
    case LaunchEntry::kDriverEx: {
      const CUlaunchConfig config = ToDriverConfig(l);
      return cuLaunchKernelEx(&config, f, nullptr, nullptr);
    }
    default:
      return LaunchThroughPtsz(entry, f, l);
  }
}

}  // namespace kovra::sim
