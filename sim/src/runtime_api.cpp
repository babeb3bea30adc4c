// CUDA runtime entry points (cuda*), with the toolkit's signatures. Each opens
// its runtime API frame; the work is done by the driver entry point that the
// real runtime calls for it, so one call shows a runtime and a driver callback
// with one correlation id.
#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <algorithm>
#include <cstring>

#include "activity.h"
#include "callbacks.h"
#include "device_memory.h"
#include "state.h"
#include "result_names.h"
#include "work.h"
#include "launch.h"

using kovra::sim::Activity;
using kovra::sim::ApiCall;
using kovra::sim::Machine;

using kovra::sim::NoDriver;

namespace {

thread_local cudaError_t t_last_error = cudaSuccess;

cudaError_t Remember(cudaError_t e) {
  if (e != cudaSuccess) t_last_error = e;
  return e;
}

}  // namespace

namespace kovra::sim {
cudaError_t RememberRuntimeError(cudaError_t e) { return Remember(e); }
}  // namespace kovra::sim

namespace {

cudaError_t Done(ApiCall& call, cudaError_t e) { return call.Exit(Remember(e)); }
cudaError_t Done(ApiCall& call, CUresult r) { return Done(call, kovra::sim::ToRuntimeError(r)); }

CUdeviceptr DevPtr(const void* p) { return static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(p)); }

}  // namespace

// Every runtime call but the version and error queries initialises the driver
// first, as the runtime does on its first call.
#define KOVRA_RUNTIME_ENTRY(id, name, ...)                                                   \
  if (NoDriver()) return Remember(cudaErrorInsufficientDriver);                              \
  kovra::sim::MarkDriverInitialized();                                                       \
  const id##_params params_{__VA_ARGS__};                                                    \
  ApiCall call(CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_##id, name, &params_);    \
  if (auto injected = call.Injected()) return Done(call, static_cast<cudaError_t>(*injected))

#define KOVRA_RUNTIME_ENTRY_NOARGS(id, name)                                                 \
  if (NoDriver()) return Remember(cudaErrorInsufficientDriver);                              \
  kovra::sim::MarkDriverInitialized();                                                       \
  ApiCall call(CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_##id, name, nullptr);     \
  if (auto injected = call.Injected()) return Done(call, static_cast<cudaError_t>(*injected))

namespace kovra::sim {

using kovra::sim::Callbacks;

CUctx_st* PrimaryContext(int device) {
  bool created = false;
  CUctx_st* ctx = nullptr;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    if (device < 0 || static_cast<std::size_t>(device) >= m.devices_.size()) return nullptr;
    created = m.devices_[static_cast<std::size_t>(device)].primary == nullptr;
    ctx = m.PrimaryContextLocked(device);
  }
  if (created) AnnounceContext(ctx);
  return ctx;
}

namespace {

void EmitContextRecordLocked(Machine& m, CUctx_st* ctx, std::vector<CUpti_ActivityContext3>& out) {
  CUpti_ActivityContext3 r{};
  r.contextId = ctx->uid;
  r.deviceId = static_cast<std::uint32_t>(ctx->device);
  r.nullStreamId = static_cast<std::uint16_t>(ctx->default_stream != nullptr ? ctx->default_stream->id : 0);
  r.numMultiprocessors =
      static_cast<std::uint16_t>(m.devices_[static_cast<std::size_t>(ctx->device)].config.multiprocessor_count);
  out.push_back(r);
}

void EmitAll(const std::vector<CUpti_ActivityContext3>& records) {
  for (const auto& r : records) Activity::Get().EmitContext(r.contextId, r.deviceId, r.nullStreamId, r.numMultiprocessors);
}

}  // namespace

void AnnounceContext(CUctx_st* ctx) {
  Callbacks::Get().Resource(CUPTI_CBID_RESOURCE_CONTEXT_CREATED, ctx, nullptr);
  std::vector<CUpti_ActivityContext3> records;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    if (m.contexts_.count(ctx) != 0) EmitContextRecordLocked(m, ctx, records);
  }
  EmitAll(records);
}

void EmitContextRecords() {
  std::vector<CUpti_ActivityContext3> records;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    for (CUctx_st* ctx : m.contexts_) EmitContextRecordLocked(m, ctx, records);
  }
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.contextId < b.contextId; });
  EmitAll(records);
}

CUctx_st* RuntimeContext() {
  MarkDriverInitialized();
  if (CUctx_st* ctx = CurrentContext()) return ctx;
  CUctx_st* ctx = PrimaryContext(CurrentDevice());
  if (ctx != nullptr) SetCurrentContext(ctx);
  return ctx;
}

}  // namespace kovra::sim

using kovra::sim::RuntimeContext;

cudaError_t CUDARTAPI cudaGetDeviceCount(int* count) {
  KOVRA_RUNTIME_ENTRY(cudaGetDeviceCount_v3020, "cudaGetDeviceCount", count);
  if (count == nullptr) return Done(call, cudaErrorInvalidValue);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  *count = static_cast<int>(m.devices_.size());
  return Done(call, m.devices_.empty() ? cudaErrorNoDevice : cudaSuccess);
}

cudaError_t CUDARTAPI cudaGetDeviceProperties(struct cudaDeviceProp* prop, int device) {
  KOVRA_RUNTIME_ENTRY(cudaGetDeviceProperties_v12000, "cudaGetDeviceProperties", prop, device);
  if (prop == nullptr) return Done(call, cudaErrorInvalidValue);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (device < 0 || static_cast<std::size_t>(device) >= m.devices_.size()) return Done(call, cudaErrorInvalidDevice);
  const kovra::sim::DeviceState& d = m.devices_[static_cast<std::size_t>(device)];
  if (d.config.fail_properties) return Done(call, cudaErrorInvalidDevice);
  const kovra::sim::DeviceConfig& c = d.config;
  std::memset(prop, 0, sizeof(*prop));
  std::memcpy(prop->name, c.name.data(), std::min(c.name.size(), sizeof(prop->name) - 1));
  std::memcpy(prop->uuid.bytes, d.uuid.data(), sizeof(prop->uuid.bytes));
  prop->totalGlobalMem = c.total_global_mem;
  prop->sharedMemPerBlock = c.shared_mem_per_block;
  prop->regsPerBlock = c.regs_per_block;
  prop->warpSize = c.warp_size;
  prop->memPitch = 2147483647;
  prop->maxThreadsPerBlock = c.max_threads_per_block;
  prop->maxThreadsDim[0] = 1024;
  prop->maxThreadsDim[1] = 1024;
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = 2147483647;
  prop->maxGridSize[1] = 65535;
  prop->maxGridSize[2] = 65535;
  prop->totalConstMem = 65536;
  prop->major = c.major;
  prop->minor = c.minor;
  prop->textureAlignment = 512;
  prop->multiProcessorCount = c.multiprocessor_count;
  prop->integrated = 0;
  prop->canMapHostMemory = 1;
  prop->concurrentKernels = 1;
  prop->pciBusID = d.physical + 1;  // the bus of the board, whatever CUDA calls it
  prop->asyncEngineCount = 2;
  prop->unifiedAddressing = 1;
  prop->memoryBusWidth = 256;
  prop->l2CacheSize = c.l2_cache_size;
  prop->maxThreadsPerMultiProcessor = c.max_threads_per_multiprocessor;
  prop->sharedMemPerMultiprocessor = c.shared_mem_per_multiprocessor;
  prop->regsPerMultiprocessor = c.regs_per_multiprocessor;
  prop->managedMemory = 1;
  prop->concurrentManagedAccess = 1;
  prop->computePreemptionSupported = 1;
  prop->sharedMemPerBlockOptin = c.shared_mem_per_block_optin;
  prop->maxBlocksPerMultiProcessor = c.max_blocks_per_multiprocessor;
  prop->reservedSharedMemPerBlock = c.reserved_shared_mem_per_block;
  return Done(call, cudaSuccess);
}

cudaError_t CUDARTAPI cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
  KOVRA_RUNTIME_ENTRY(cudaDeviceGetAttribute_v5000, "cudaDeviceGetAttribute", value, attr, device);
  if (value == nullptr) return Done(call, cudaErrorInvalidValue);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (device < 0 || static_cast<std::size_t>(device) >= m.devices_.size()) return Done(call, cudaErrorInvalidDevice);
  const kovra::sim::DeviceConfig& c = m.devices_[static_cast<std::size_t>(device)].config;
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = c.max_threads_per_block; break;
    case cudaDevAttrWarpSize: *value = c.warp_size; break;
    case cudaDevAttrMultiProcessorCount: *value = c.multiprocessor_count; break;
    case cudaDevAttrComputeCapabilityMajor: *value = c.major; break;
    case cudaDevAttrComputeCapabilityMinor: *value = c.minor; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = c.max_threads_per_multiprocessor; break;
    case cudaDevAttrMaxRegistersPerMultiprocessor: *value = c.regs_per_multiprocessor; break;
    case cudaDevAttrMaxRegistersPerBlock: *value = c.regs_per_block; break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor:
      *value = static_cast<int>(c.shared_mem_per_multiprocessor);
      break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(c.shared_mem_per_block); break;
    case cudaDevAttrMaxBlocksPerMultiprocessor: *value = c.max_blocks_per_multiprocessor; break;
    case cudaDevAttrL2CacheSize: *value = c.l2_cache_size; break;
    default: return Done(call, cudaErrorInvalidValue);
  }
  return Done(call, cudaSuccess);
}

cudaError_t CUDARTAPI cudaGetDevice(int* device) {
  KOVRA_RUNTIME_ENTRY(cudaGetDevice_v3020, "cudaGetDevice", device);
  if (device == nullptr) return Done(call, cudaErrorInvalidValue);
  *device = kovra::sim::CurrentDevice();
  return Done(call, cudaSuccess);
}

cudaError_t CUDARTAPI cudaSetDevice(int device) {
  KOVRA_RUNTIME_ENTRY(cudaSetDevice_v3020, "cudaSetDevice", device);
  // Since CUDA 12 setting the device also initialises and binds its primary context.
  CUctx_st* ctx = kovra::sim::PrimaryContext(device);
  if (ctx == nullptr) return Done(call, cudaErrorInvalidDevice);
  kovra::sim::SetCurrentDevice(device);
  kovra::sim::SetCurrentContext(ctx);
  return Done(call, cudaSuccess);
}

cudaError_t CUDARTAPI cudaGetDriverEntryPointByVersion(const char* symbol, void** funcPtr, unsigned int cudaVersion,
                                                       unsigned long long flags,
                                                       enum cudaDriverEntryPointQueryResult* driverStatus) {
  KOVRA_RUNTIME_ENTRY(cudaGetDriverEntryPointByVersion_v12050, "cudaGetDriverEntryPointByVersion", symbol, funcPtr,
                      cudaVersion, flags, driverStatus);
  if (symbol == nullptr || funcPtr == nullptr) return Done(call, cudaErrorInvalidValue);
  // A version newer than the driver is an error; an unknown symbol is not: the
  // call succeeds with a null pointer and says why in driverStatus.
  if (cudaVersion > CUDA_VERSION) return Done(call, cudaErrorInvalidValue);
  *funcPtr = kovra::sim::DriverEntryPoint(symbol);
  if (driverStatus != nullptr) {
    *driverStatus = *funcPtr != nullptr ? cudaDriverEntryPointSuccess : cudaDriverEntryPointSymbolNotFound;
  }
  return Done(call, cudaSuccess);
}

namespace {

cudaError_t Occupancy(ApiCall& call, int* numBlocks, const void* func, int blockSize, size_t dynamicSMemSize) {
  if (numBlocks == nullptr) return Done(call, cudaErrorInvalidValue);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  // A CUfunction is not a runtime function: CUDA answers 98 for it too.
  CUfunc_st* f = kovra::sim::RuntimeFunctionLocked(func);
  if (f == nullptr) return Done(call, cudaErrorInvalidDeviceFunction);
  const auto& dev = m.devices_[static_cast<std::size_t>(f->module->ctx->device)].config;
  *numBlocks = kovra::sim::OccupancyBlocksPerSm(dev, *f, blockSize, dynamicSMemSize);
  return Done(call, cudaSuccess);
}

}  // namespace

cudaError_t CUDARTAPI cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func, int blockSize,
                                                                    size_t dynamicSMemSize) {
  KOVRA_RUNTIME_ENTRY(cudaOccupancyMaxActiveBlocksPerMultiprocessor_v6050,
                      "cudaOccupancyMaxActiveBlocksPerMultiprocessor", numBlocks, func, blockSize, dynamicSMemSize);
  return Occupancy(call, numBlocks, func, blockSize, dynamicSMemSize);
}

cudaError_t CUDARTAPI cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, const void* func,
                                                                             int blockSize, size_t dynamicSMemSize,
                                                                             unsigned int flags) {
  KOVRA_RUNTIME_ENTRY(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags_v7000,
                      "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", numBlocks, func, blockSize,
                      dynamicSMemSize, flags);
  return Occupancy(call, numBlocks, func, blockSize, dynamicSMemSize);
}

namespace {

// The driver's handle of a runtime function (host stub or cudaKernel_t), or
// null: the runtime answers cudaErrorInvalidDeviceFunction for a CUfunction.
CUfunction DriverFunction(const void* func) {
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  return kovra::sim::RuntimeFunctionLocked(func);
}

}  // namespace

// Both set through the driver's form, as the runtime does.
cudaError_t CUDARTAPI cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value) {
  KOVRA_RUNTIME_ENTRY(cudaFuncSetAttribute_v9000, "cudaFuncSetAttribute", func, attr, value);
  CUfunction f = DriverFunction(func);
  if (f == nullptr) return Done(call, cudaErrorInvalidDeviceFunction);
  return Done(call, cuFuncSetAttribute(f, static_cast<CUfunction_attribute>(attr), value));
}

cudaError_t CUDARTAPI cudaFuncSetCacheConfig(const void* func, enum cudaFuncCache cacheConfig) {
  KOVRA_RUNTIME_ENTRY(cudaFuncSetCacheConfig_v3020, "cudaFuncSetCacheConfig", func, cacheConfig);
  CUfunction f = DriverFunction(func);
  if (f == nullptr) return Done(call, cudaErrorInvalidDeviceFunction);
  return Done(call, cuFuncSetCacheConfig(f, static_cast<CUfunc_cache>(cacheConfig)));
}

cudaError_t CUDARTAPI cudaMalloc(void** devPtr, size_t size) {
  KOVRA_RUNTIME_ENTRY(cudaMalloc_v3020, "cudaMalloc", devPtr, size);
  if (devPtr == nullptr) return Done(call, cudaErrorInvalidValue);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  CUdeviceptr p = 0;
  CUresult r = cuMemAlloc(&p, size);
  *devPtr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(p));
  return Done(call, r);
}

cudaError_t CUDARTAPI cudaMallocManaged(void** devPtr, size_t size, unsigned int flags) {
  KOVRA_RUNTIME_ENTRY(cudaMallocManaged_v6000, "cudaMallocManaged", devPtr, size, flags);
  if (devPtr == nullptr) return Done(call, cudaErrorInvalidValue);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  CUdeviceptr p = 0;
  CUresult r = cuMemAllocManaged(&p, size, flags);
  *devPtr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(p));
  return Done(call, r);
}

cudaError_t CUDARTAPI cudaMallocHost(void** ptr, size_t size) {
  KOVRA_RUNTIME_ENTRY(cudaMallocHost_v3020, "cudaMallocHost", ptr, size);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  return Done(call, cuMemAllocHost(ptr, size));
}

cudaError_t CUDARTAPI cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
  KOVRA_RUNTIME_ENTRY(cudaHostAlloc_v3020, "cudaHostAlloc", pHost, size, flags);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  return Done(call, cuMemHostAlloc(pHost, size, flags));
}

cudaError_t CUDARTAPI cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height) {
  KOVRA_RUNTIME_ENTRY(cudaMallocPitch_v3020, "cudaMallocPitch", devPtr, pitch, width, height);
  if (devPtr == nullptr) return Done(call, cudaErrorInvalidValue);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  CUdeviceptr p = 0;
  CUresult r = cuMemAllocPitch(&p, pitch, width, height, 4);
  *devPtr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(p));
  return Done(call, r);
}

cudaError_t CUDARTAPI cudaMallocAsync(void** devPtr, size_t size, cudaStream_t hStream) {
  KOVRA_RUNTIME_ENTRY(cudaMallocAsync_v11020, "cudaMallocAsync", devPtr, size, hStream);
  if (devPtr == nullptr) return Done(call, cudaErrorInvalidValue);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  CUdeviceptr p = 0;
  CUresult r = cuMemAllocAsync(&p, size, hStream);
  *devPtr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(p));
  return Done(call, r);
}

cudaError_t CUDARTAPI cudaMallocFromPoolAsync(void** ptr, size_t size, cudaMemPool_t memPool, cudaStream_t stream) {
  KOVRA_RUNTIME_ENTRY(cudaMallocFromPoolAsync_v11020, "cudaMallocFromPoolAsync", ptr, size, memPool, stream);
  if (ptr == nullptr) return Done(call, cudaErrorInvalidValue);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  CUdeviceptr p = 0;
  CUresult r = cuMemAllocFromPoolAsync(&p, size, memPool, stream);
  if (r == CUDA_SUCCESS) *ptr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(p));
  return Done(call, r);
}

cudaError_t CUDARTAPI cudaFreeAsync(void* devPtr, cudaStream_t hStream) {
  KOVRA_RUNTIME_ENTRY(cudaFreeAsync_v11020, "cudaFreeAsync", devPtr, hStream);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  return Done(call, cuMemFreeAsync(DevPtr(devPtr), hStream));
}

cudaError_t CUDARTAPI cudaMemPoolCreate(cudaMemPool_t* memPool, const struct cudaMemPoolProps* poolProps) {
  KOVRA_RUNTIME_ENTRY(cudaMemPoolCreate_v11020, "cudaMemPoolCreate", memPool, poolProps);
  if (poolProps == nullptr) return Done(call, cudaErrorInvalidValue);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  // The runtime's pool properties are the driver's, member for member.
  static_assert(sizeof(cudaMemPoolProps) == sizeof(CUmemPoolProps));
  CUmemPoolProps props;
  std::memcpy(&props, poolProps, sizeof(props));
  return Done(call, cuMemPoolCreate(memPool, &props));
}

cudaError_t CUDARTAPI cudaMemPoolDestroy(cudaMemPool_t memPool) {
  KOVRA_RUNTIME_ENTRY(cudaMemPoolDestroy_v11020, "cudaMemPoolDestroy", memPool);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  return Done(call, cuMemPoolDestroy(memPool));
}

cudaError_t CUDARTAPI cudaDeviceGetDefaultMemPool(cudaMemPool_t* memPool, int device) {
  KOVRA_RUNTIME_ENTRY(cudaDeviceGetDefaultMemPool_v11020, "cudaDeviceGetDefaultMemPool", memPool, device);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  return Done(call, cuDeviceGetDefaultMemPool(memPool, device));
}

cudaError_t CUDARTAPI cudaFree(void* devPtr) {
  KOVRA_RUNTIME_ENTRY(cudaFree_v3020, "cudaFree", devPtr);
  // cudaFree(nullptr) is the idiom that initialises the runtime: it creates the
  // primary context and makes it current.
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  if (devPtr == nullptr) return Done(call, cudaSuccess);
  return Done(call, cuMemFree(DevPtr(devPtr)));
}

cudaError_t CUDARTAPI cudaFreeHost(void* ptr) {
  KOVRA_RUNTIME_ENTRY(cudaFreeHost_v3020, "cudaFreeHost", ptr);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  return Done(call, cuMemFreeHost(ptr));
}

namespace {

CUresult CopyByKind(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream, bool async) {
  switch (kind) {
    case cudaMemcpyHostToDevice:
      return async ? cuMemcpyHtoDAsync(DevPtr(dst), src, count, stream) : cuMemcpyHtoD(DevPtr(dst), src, count);
    case cudaMemcpyDeviceToHost:
      return async ? cuMemcpyDtoHAsync(dst, DevPtr(src), count, stream) : cuMemcpyDtoH(dst, DevPtr(src), count);
    case cudaMemcpyDeviceToDevice:
      return async ? cuMemcpyDtoDAsync(DevPtr(dst), DevPtr(src), count, stream)
                   : cuMemcpyDtoD(DevPtr(dst), DevPtr(src), count);
    case cudaMemcpyHostToHost:
    case cudaMemcpyDefault:
      return async ? cuMemcpyAsync(DevPtr(dst), DevPtr(src), count, stream)
                   : cuMemcpy(DevPtr(dst), DevPtr(src), count);
    default: return CUDA_ERROR_INVALID_VALUE;
  }
}

}  // namespace

cudaError_t CUDARTAPI cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  KOVRA_RUNTIME_ENTRY(cudaMemcpy_v3020, "cudaMemcpy", dst, src, count, kind);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return Done(call, cudaErrorInvalidMemcpyDirection);
  return Done(call, CopyByKind(dst, src, count, kind, nullptr, false));
}

cudaError_t CUDARTAPI cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                                      cudaStream_t stream) {
  KOVRA_RUNTIME_ENTRY(cudaMemcpyAsync_v3020, "cudaMemcpyAsync", dst, src, count, kind, stream);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return Done(call, cudaErrorInvalidMemcpyDirection);
  return Done(call, CopyByKind(dst, src, count, kind, stream, true));
}

cudaError_t CUDARTAPI cudaMemcpyPeer(void* dst, int dstDevice, const void* src, int srcDevice, size_t count) {
  KOVRA_RUNTIME_ENTRY(cudaMemcpyPeer_v4000, "cudaMemcpyPeer", dst, dstDevice, src, srcDevice, count);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  CUctx_st* dst_ctx = kovra::sim::PrimaryContext(dstDevice);
  CUctx_st* src_ctx = kovra::sim::PrimaryContext(srcDevice);
  if (dst_ctx == nullptr || src_ctx == nullptr) return Done(call, cudaErrorInvalidDevice);
  return Done(call, cuMemcpyPeer(DevPtr(dst), dst_ctx, DevPtr(src), src_ctx, count));
}

cudaError_t CUDARTAPI cudaMemcpyPeerAsync(void* dst, int dstDevice, const void* src, int srcDevice, size_t count,
                                          cudaStream_t stream) {
  KOVRA_RUNTIME_ENTRY(cudaMemcpyPeerAsync_v4000, "cudaMemcpyPeerAsync", dst, dstDevice, src, srcDevice, count, stream);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  CUctx_st* dst_ctx = kovra::sim::PrimaryContext(dstDevice);
  CUctx_st* src_ctx = kovra::sim::PrimaryContext(srcDevice);
  if (dst_ctx == nullptr || src_ctx == nullptr) return Done(call, cudaErrorInvalidDevice);
  return Done(call, cuMemcpyPeerAsync(DevPtr(dst), dst_ctx, DevPtr(src), src_ctx, count, stream));
}

cudaError_t CUDARTAPI cudaMemset(void* devPtr, int value, size_t count) {
  KOVRA_RUNTIME_ENTRY(cudaMemset_v3020, "cudaMemset", devPtr, value, count);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  return Done(call, cuMemsetD8(DevPtr(devPtr), static_cast<unsigned char>(value), count));
}

cudaError_t CUDARTAPI cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
  KOVRA_RUNTIME_ENTRY(cudaMemsetAsync_v3020, "cudaMemsetAsync", devPtr, value, count, stream);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  return Done(call, cuMemsetD8Async(DevPtr(devPtr), static_cast<unsigned char>(value), count, stream));
}

cudaError_t CUDARTAPI cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                                       cudaStream_t stream) {
  const cudaLaunchKernel_v7000_params params{func, gridDim, blockDim, args, sharedMem, stream};
  return kovra::sim::RuntimeLaunch(CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000, "cudaLaunchKernel", &params, func,
                                   kovra::sim::ToLaunch(gridDim, blockDim, sharedMem, stream),
                                   kovra::sim::DriverLaunch::kKernel);
}

cudaError_t CUDARTAPI cudaStreamCreate(cudaStream_t* pStream) {
  KOVRA_RUNTIME_ENTRY(cudaStreamCreate_v3020, "cudaStreamCreate", pStream);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  return Done(call, cuStreamCreate(pStream, CU_STREAM_DEFAULT));
}

cudaError_t CUDARTAPI cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
  KOVRA_RUNTIME_ENTRY(cudaStreamCreateWithFlags_v5000, "cudaStreamCreateWithFlags", pStream, flags);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  return Done(call, cuStreamCreate(pStream, flags));
}

cudaError_t CUDARTAPI cudaStreamDestroy(cudaStream_t stream) {
  KOVRA_RUNTIME_ENTRY(cudaStreamDestroy_v5050, "cudaStreamDestroy", stream);
  return Done(call, cuStreamDestroy(stream));
}

cudaError_t CUDARTAPI cudaStreamSynchronize(cudaStream_t stream) {
  KOVRA_RUNTIME_ENTRY(cudaStreamSynchronize_v3020, "cudaStreamSynchronize", stream);
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  return Done(call, cuStreamSynchronize(stream));
}

cudaError_t CUDARTAPI cudaDeviceSynchronize(void) {
  KOVRA_RUNTIME_ENTRY_NOARGS(cudaDeviceSynchronize_v3020, "cudaDeviceSynchronize");
  if (RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  return Done(call, cuCtxSynchronize());
}

cudaError_t CUDARTAPI cudaGetLastError(void) {
  cudaError_t e = t_last_error;
  t_last_error = cudaSuccess;
  return e;
}

cudaError_t CUDARTAPI cudaPeekAtLastError(void) { return t_last_error; }

const char* CUDARTAPI cudaGetErrorName(cudaError_t error) {
  const char* n = kovra::sim::RuntimeErrorName(error);
  return n != nullptr ? n : "cudaErrorUnknown";
}

const char* CUDARTAPI cudaGetErrorString(cudaError_t error) {
  const char* s = kovra::sim::RuntimeErrorString(error);
  return s != nullptr ? s : "unrecognized error code";
}

cudaError_t CUDARTAPI cudaDriverGetVersion(int* driverVersion) {
  if (driverVersion == nullptr) return cudaErrorInvalidValue;
  // Without a driver the runtime reports version 0 and succeeds.
  *driverVersion = NoDriver() ? 0 : CUDA_VERSION;
  return cudaSuccess;
}

cudaError_t CUDARTAPI cudaRuntimeGetVersion(int* runtimeVersion) {
  if (runtimeVersion == nullptr) return cudaErrorInvalidValue;
  *runtimeVersion = CUDART_VERSION;
  return cudaSuccess;
}
