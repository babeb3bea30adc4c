// The per-thread default stream forms of the launch entry points. With this
// macro the toolkit's headers map each name to its _ptsz symbol, so the
// definitions below define exactly the symbols a program built with
// --default-stream per-thread references. The simulated machine has one
// default stream per context, which both forms use.
#define CUDA_API_PER_THREAD_DEFAULT_STREAM 1

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include "kovra_sim/control.h"
#include "launch.h"

using kovra::sim::DriverLaunch;
using kovra::sim::Launch;
using kovra::sim::LaunchEntryParams;
using kovra::sim::ToLaunch;

// Declared extern "C" so the definition below gets the unmangled symbol that a program's generated
// stub references.
extern "C" cudaError_t CUDARTAPI __cudaLaunchKernel_ptsz(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim,
                                                         void** args, size_t sharedMem, cudaStream_t stream);

// Matches __cudaLaunchKernel except for its callback id and name and the kKernelPtsz driver kind,
// so the nested driver frame is cuLaunchKernel_ptsz.
cudaError_t CUDARTAPI __cudaLaunchKernel_ptsz(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args,
                                              size_t sharedMem, cudaStream_t stream) {
  const LaunchEntryParams params{kernel, gridDim, blockDim, args, sharedMem, stream};
  return kovra::sim::RuntimeLaunch(CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_ptsz_v13000, "__cudaLaunchKernel_ptsz",
                                   &params, kernel, ToLaunch(gridDim, blockDim, sharedMem, stream),
                                   DriverLaunch::kKernelPtsz);
}

// Under the per-thread macro this definition is the cudaLaunchKernel_ptsz symbol, so it uses the
// _ptsz parameter struct, callback id and name to match.
cudaError_t CUDARTAPI cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                                       cudaStream_t stream) {
  const cudaLaunchKernel_ptsz_v7000_params params{func, gridDim, blockDim, args, sharedMem, stream};
  return kovra::sim::RuntimeLaunch(CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_ptsz_v7000, "cudaLaunchKernel_ptsz",
                                   &params, func, ToLaunch(gridDim, blockDim, sharedMem, stream),
                                   DriverLaunch::kKernelPtsz);
}

// Becomes cudaLaunchCooperativeKernel_ptsz and launches through cuLaunchCooperativeKernel_ptsz.
cudaError_t CUDARTAPI cudaLaunchCooperativeKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                                  size_t sharedMem, cudaStream_t stream) {
  const cudaLaunchCooperativeKernel_ptsz_v9000_params params{func, gridDim, blockDim, args, sharedMem, stream};
  return kovra::sim::RuntimeLaunch(CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_ptsz_v9000,
                                   "cudaLaunchCooperativeKernel_ptsz", &params, func,
                                   ToLaunch(gridDim, blockDim, sharedMem, stream), DriverLaunch::kCooperativePtsz);
}

// Becomes cudaLaunchKernelExC_ptsz; only the config's dimensions, shared size and stream are used.
cudaError_t CUDARTAPI cudaLaunchKernelExC(const cudaLaunchConfig_t* config, const void* func, void** args) {
  const cudaLaunchKernelExC_ptsz_v11060_params params{config, func, args};
  // As in the plain form, a null config is refused inside the frame with a null function that
  // RuntimeLaunch cannot resolve.
  if (config == nullptr) {
    return kovra::sim::RuntimeLaunch(CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_ptsz_v11060,
                                     "cudaLaunchKernelExC_ptsz", &params, nullptr, Launch{}, DriverLaunch::kExPtsz);
  }
  return kovra::sim::RuntimeLaunch(
      CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_ptsz_v11060, "cudaLaunchKernelExC_ptsz", &params, func,
      ToLaunch(config->gridDim, config->blockDim, config->dynamicSmemBytes, config->stream), DriverLaunch::kExPtsz);
}

// Defines cuLaunchKernel_ptsz, the driver entry that both the runtime kernel launch and the stub
// launch of this file reach through CallDriverLaunchPtsz.
CUresult CUDAAPI cuLaunchKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
                                unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,
                                unsigned int sharedMemBytes, CUstream hStream, void** kernelParams, void** extra) {
  const cuLaunchKernel_ptsz_params params{f,         gridDimX,       gridDimY, gridDimZ,     blockDimX, blockDimY,
                                          blockDimZ, sharedMemBytes, hStream,  kernelParams, extra};
  // This is a given-shape launch, so any legacy shape stored on f is cleared.
  return kovra::sim::DriverLaunchKernel(CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz, "cuLaunchKernel_ptsz", &params, f,
                                        {{gridDimX, gridDimY, gridDimZ}, {blockDimX, blockDimY, blockDimZ},
                                         sharedMemBytes, hStream});
}

// Defines cuLaunchCooperativeKernel_ptsz; its fields fill Launch in the order grid, block, shared,
// stream.
CUresult CUDAAPI cuLaunchCooperativeKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY,
                                           unsigned int gridDimZ, unsigned int blockDimX, unsigned int blockDimY,
                                           unsigned int blockDimZ, unsigned int sharedMemBytes, CUstream hStream,
                                           void** kernelParams) {
  const cuLaunchCooperativeKernel_ptsz_params params{f,         gridDimX,  gridDimY,       gridDimZ, blockDimX,
                                                     blockDimY, blockDimZ, sharedMemBytes, hStream,  kernelParams};
  return kovra::sim::DriverLaunchKernel(CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel_ptsz,
                                        "cuLaunchCooperativeKernel_ptsz", &params, f,
                                        {{gridDimX, gridDimY, gridDimZ}, {blockDimX, blockDimY, blockDimZ},
                                         sharedMemBytes, hStream});
}

CUresult CUDAAPI cuLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** kernelParams, void** extra) {
  const cuLaunchKernelEx_ptsz_params params{config, f, kernelParams, extra};
  // A null config passes a null function, which fails the registered-function lookup inside the
  // frame.
  if (config == nullptr) {
    return kovra::sim::DriverLaunchKernel(CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx_ptsz, "cuLaunchKernelEx_ptsz",
                                          &params, nullptr, Launch{});
  }
  // The fields are copied inline, in the same order FromConfig uses in the plain form; the
  // config's attributes are not read.
  const CUlaunchConfig& c = *config;
  return kovra::sim::DriverLaunchKernel(
      CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx_ptsz, "cuLaunchKernelEx_ptsz", &params, f,
      {{c.gridDimX, c.gridDimY, c.gridDimZ}, {c.blockDimX, c.blockDimY, c.blockDimZ}, c.sharedMemBytes, c.hStream});
}

namespace kovra::sim {

// Reached from CallDriverLaunch's default case and from LaunchThroughPtsz. The names called here
// resolve to the _ptsz symbols, so each launch opens the per-thread driver frame.
CUresult CallDriverLaunchPtsz(DriverLaunch driver, CUfunction f, const Launch& l) {
  const auto shared = static_cast<unsigned>(l.shared);
  switch (driver) {
    case DriverLaunch::kKernelPtsz:
      return cuLaunchKernel(f, l.grid[0], l.grid[1], l.grid[2], l.block[0], l.block[1], l.block[2], shared, l.stream,
                            nullptr, nullptr);
    case DriverLaunch::kCooperativePtsz:
      return cuLaunchCooperativeKernel(f, l.grid[0], l.grid[1], l.grid[2], l.block[0], l.block[1], l.block[2], shared,
                                       l.stream, nullptr);
    case DriverLaunch::kExPtsz: {
      const CUlaunchConfig config = ToDriverConfig(l);
      return cuLaunchKernelEx(&config, f, nullptr, nullptr);
    }
    // Plain driver kinds are handled in CallDriverLaunch, so only a value outside the enum ends
    // here. Reached through RuntimeLaunch, this result becomes cudaErrorInvalidConfiguration.
    default:
      return CUDA_ERROR_INVALID_VALUE;
  }
}

// Handles the entries LaunchThrough does not. The names called here are the _ptsz forms, so each
// launch raises the per-thread callbacks.
int LaunchThroughPtsz(LaunchEntry entry, CUfunction f, const Launch& l) {
  const dim3 grid(l.grid[0], l.grid[1], l.grid[2]);
  const dim3 block(l.block[0], l.block[1], l.block[2]);
  switch (entry) {
    case LaunchEntry::kRuntimeKernelPtsz:
      // Resolves to cudaLaunchKernel_ptsz; f is passed as its host stub.
      return cudaLaunchKernel(HostFunction(f), grid, block, nullptr, l.shared, l.stream);
    case LaunchEntry::kRuntimeCooperativePtsz:
      return cudaLaunchCooperativeKernel(HostFunction(f), grid, block, nullptr, l.shared, l.stream);
    case LaunchEntry::kRuntimeExCPtsz: {
      cudaLaunchConfig_t config{};
      config.gridDim = grid;
      config.blockDim = block;
      config.dynamicSmemBytes = l.shared;
      config.stream = l.stream;
      return cudaLaunchKernelExC(&config, HostFunction(f), nullptr);
    }
    // The stub form takes the kernel handle and calls the _ptsz stub entry declared above.
    case LaunchEntry::kRuntimeStubPtsz:
      return __cudaLaunchKernel_ptsz(KernelHandle(f), grid, block, nullptr, l.shared, l.stream);
    case LaunchEntry::kDriverKernelPtsz:
    case LaunchEntry::kDriverCooperativePtsz:
    case LaunchEntry::kDriverExPtsz:
      // Maps each driver entry to its DriverLaunch kind (kDriverExPtsz becomes kExPtsz, for
      // example) and goes through the public driver entry point.
      return CallDriverLaunchPtsz(entry == LaunchEntry::kDriverKernelPtsz        ? DriverLaunch::kKernelPtsz
                                  : entry == LaunchEntry::kDriverCooperativePtsz ? DriverLaunch::kCooperativePtsz
                                                                                 : DriverLaunch::kExPtsz,
                                  f, l);
    // Any unlisted entry returns CUDA_ERROR_INVALID_VALUE as an int, even one that names a runtime
    // form.
    default:
      return CUDA_ERROR_INVALID_VALUE;
  }
}

}  // namespace kovra::sim
