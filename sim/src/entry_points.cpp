// The driver functions handed out by cudaGetDriverEntryPointByVersion, by the
// base names callers ask for. Taking the address through the cuda.h name
// yields the versioned symbol (cuCtxPushCurrent -> cuCtxPushCurrent_v2), as the
// real driver hands out its newest version.
// The legacy launch calls are deprecated, not gone: this file defines or
// hands them out.
#define CUDA_ENABLE_DEPRECATED 1
#include <cuda.h>

#include <cstring>

#include "state.h"

namespace kovra::sim {
namespace {

struct Entry {
  const char* name;
  void* fn;
};

#define KOVRA_ENTRY(name) {#name, reinterpret_cast<void*>(&name)}

const Entry kEntries[] = {
    KOVRA_ENTRY(cuInit),
    KOVRA_ENTRY(cuDriverGetVersion),
    KOVRA_ENTRY(cuDeviceGet),
    KOVRA_ENTRY(cuDeviceGetCount),
    KOVRA_ENTRY(cuDeviceGetName),
    KOVRA_ENTRY(cuDevicePrimaryCtxRetain),
    KOVRA_ENTRY(cuDevicePrimaryCtxRelease),
    KOVRA_ENTRY(cuCtxGetCurrent),
    KOVRA_ENTRY(cuCtxSetCurrent),
    KOVRA_ENTRY(cuCtxPushCurrent),
    KOVRA_ENTRY(cuCtxPopCurrent),
    KOVRA_ENTRY(cuCtxGetDevice),
    KOVRA_ENTRY(cuCtxSynchronize),
    KOVRA_ENTRY(cuStreamCreate),
    KOVRA_ENTRY(cuStreamDestroy),
    KOVRA_ENTRY(cuStreamSynchronize),
    KOVRA_ENTRY(cuModuleLoadData),
    KOVRA_ENTRY(cuModuleUnload),
    KOVRA_ENTRY(cuModuleGetFunction),
    KOVRA_ENTRY(cuLaunchKernel),
    KOVRA_ENTRY(cuLaunchKernelEx),
    KOVRA_ENTRY(cuLaunchCooperativeKernel),
    KOVRA_ENTRY(cuLaunchCooperativeKernelMultiDevice),
    KOVRA_ENTRY(cuFuncSetBlockShape),
    KOVRA_ENTRY(cuFuncSetSharedSize),
    KOVRA_ENTRY(cuFuncSetAttribute),
    KOVRA_ENTRY(cuFuncSetCacheConfig),
    KOVRA_ENTRY(cuLaunch),
    KOVRA_ENTRY(cuLaunchGrid),
    KOVRA_ENTRY(cuLaunchGridAsync),
    KOVRA_ENTRY(cuGraphLaunch),
    KOVRA_ENTRY(cuStreamIsCapturing),
    KOVRA_ENTRY(cuOccupancyMaxActiveBlocksPerMultiprocessor),
    KOVRA_ENTRY(cuMemAlloc),
    KOVRA_ENTRY(cuMemAllocManaged),
    KOVRA_ENTRY(cuMemAllocHost),
    KOVRA_ENTRY(cuMemFree),
    KOVRA_ENTRY(cuMemFreeHost),
    KOVRA_ENTRY(cuMemAllocPitch),
    KOVRA_ENTRY(cuMemHostAlloc),
    KOVRA_ENTRY(cuMemAllocAsync),
    KOVRA_ENTRY(cuMemAllocFromPoolAsync),
    KOVRA_ENTRY(cuMemFreeAsync),
    KOVRA_ENTRY(cuMemPoolCreate),
    KOVRA_ENTRY(cuMemPoolDestroy),
    KOVRA_ENTRY(cuDeviceGetDefaultMemPool),
    KOVRA_ENTRY(cuMemGetAllocationGranularity),
    KOVRA_ENTRY(cuMemAddressReserve),
    KOVRA_ENTRY(cuMemAddressFree),
    KOVRA_ENTRY(cuMemCreate),
    KOVRA_ENTRY(cuMemRelease),
    KOVRA_ENTRY(cuMemMap),
    KOVRA_ENTRY(cuMemUnmap),
    KOVRA_ENTRY(cuMemcpy),
    KOVRA_ENTRY(cuMemcpyAsync),
    KOVRA_ENTRY(cuMemcpyHtoD),
    KOVRA_ENTRY(cuMemcpyDtoH),
    KOVRA_ENTRY(cuMemcpyDtoD),
    KOVRA_ENTRY(cuMemcpyHtoDAsync),
    KOVRA_ENTRY(cuMemcpyDtoHAsync),
    KOVRA_ENTRY(cuMemcpyDtoDAsync),
    KOVRA_ENTRY(cuMemcpyPeer),
    KOVRA_ENTRY(cuMemcpyPeerAsync),
    KOVRA_ENTRY(cuArrayCreate),
    KOVRA_ENTRY(cuArrayDestroy),
    KOVRA_ENTRY(cuMemcpyHtoA),
    KOVRA_ENTRY(cuMemcpyAtoH),
    KOVRA_ENTRY(cuMemcpyAtoA),
    KOVRA_ENTRY(cuMemcpyAtoD),
    KOVRA_ENTRY(cuMemcpyDtoA),
    KOVRA_ENTRY(cuMemsetD8),
    KOVRA_ENTRY(cuMemsetD32),
    KOVRA_ENTRY(cuMemsetD8Async),
    KOVRA_ENTRY(cuMemsetD32Async),
    KOVRA_ENTRY(cuGetErrorString),
    KOVRA_ENTRY(cuGetErrorName),
};

#undef KOVRA_ENTRY

}  // namespace

void* DriverEntryPoint(const char* name) {
  for (const Entry& e : kEntries) {
    if (std::strcmp(e.name, name) == 0) return e.fn;
  }
  return nullptr;
}

}  // namespace kovra::sim
