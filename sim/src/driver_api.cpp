// Driver API entry points (cu*), with the toolkit's signatures. cuda.h maps
// versioned names (cuMemAlloc -> cuMemAlloc_v2, ...), so defining the plain
// names defines exactly the symbols that callers reference.
#include <cuda.h>
#include <cupti.h>

#include <cstring>

#include "activity.h"
#include "callbacks.h"
#include "device_memory.h"
#include "host_blocks.h"
#include "result_names.h"
#include "source_index.h"
#include "module_image.h"
#include "state.h"
#include "work.h"
#include "launch.h"

using kovra::sim::ApiCall;
using kovra::sim::Machine;

using kovra::sim::NoDriver;

// Opens the API frame of a driver entry point `id` (its callback id name) with
// the call's parameter struct, and returns an injected result at once. Before
// cuInit the driver answers CUDA_ERROR_NOT_INITIALIZED without tracing the call.
#define KOVRA_DRIVER_ENTRY(id, ...)                                                         \
  if (NoDriver()) return CUDA_ERROR_NO_DEVICE;                                              \
  if (!::kovra::sim::DriverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;                \
  KOVRA_DRIVER_FRAME(id, __VA_ARGS__)

// The entry points that work before cuInit.
#define KOVRA_DRIVER_ENTRY_BEFORE_INIT(id, ...)                                             \
  if (NoDriver()) return CUDA_ERROR_NO_DEVICE;                                              \
  KOVRA_DRIVER_FRAME(id, __VA_ARGS__)

#define KOVRA_DRIVER_FRAME(id, ...)                                                         \
  const id##_params params_{__VA_ARGS__};                                                   \
  ApiCall call(CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_##id, #id, &params_);     \
  if (auto injected = call.Injected()) return call.Exit(static_cast<CUresult>(*injected))

#define KOVRA_DRIVER_ENTRY_NOARGS(id)                                                       \
  if (NoDriver()) return CUDA_ERROR_NO_DEVICE;                                              \
  if (!::kovra::sim::DriverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;                \
  ApiCall call(CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_##id, #id, nullptr);      \
  if (auto injected = call.Injected()) return call.Exit(static_cast<CUresult>(*injected))

namespace {

// Memory of `kind` on the current context's device, handed out as a device
// pointer (device and managed allocations).
CUresult AllocateOnCurrentDevice(std::size_t bytes, kovra::sim::MemoryKind kind, CUdeviceptr* dptr,
                                 const kovra::sim::MemoryCall& memory_call) {
  if (dptr == nullptr) return CUDA_ERROR_INVALID_VALUE;
  CUctx_st* ctx = kovra::sim::CurrentContext();
  if (ctx == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  void* p = nullptr;
  const CUresult r = kovra::sim::Allocate(bytes, kind, ctx->device, &p, memory_call);
  *dptr = static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(p));
  return r;
}

CUresult ValidDevice(CUdevice d) {
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  return d >= 0 && static_cast<std::size_t>(d) < m.devices_.size() ? CUDA_SUCCESS : CUDA_ERROR_INVALID_DEVICE;
}

bool LiveContext(CUcontext ctx) {
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  return m.contexts_.count(ctx) != 0;
}

void* Ptr(CUdeviceptr p) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(p)); }

std::size_t FormatBytes(CUarray_format f) {
  switch (f) {
    case CU_AD_FORMAT_UNSIGNED_INT8:
    case CU_AD_FORMAT_SIGNED_INT8: return 1;
    case CU_AD_FORMAT_UNSIGNED_INT16:
    case CU_AD_FORMAT_SIGNED_INT16:
    case CU_AD_FORMAT_HALF: return 2;
    default: return 4;
  }
}

}  // namespace

CUresult CUDAAPI cuInit(unsigned int Flags) {
  KOVRA_DRIVER_ENTRY_BEFORE_INIT(cuInit, Flags);
  if (Flags != 0) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.devices_.empty()) return call.Exit(CUDA_ERROR_NO_DEVICE);
  kovra::sim::MarkDriverInitialized();
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuDriverGetVersion(int* driverVersion) {
  KOVRA_DRIVER_ENTRY_BEFORE_INIT(cuDriverGetVersion, driverVersion);
  if (driverVersion == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  *driverVersion = CUDA_VERSION;
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuDeviceGetCount(int* count) {
  KOVRA_DRIVER_ENTRY(cuDeviceGetCount, count);
  if (count == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  *count = static_cast<int>(m.devices_.size());
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuDeviceGet(CUdevice* device, int ordinal) {
  KOVRA_DRIVER_ENTRY(cuDeviceGet, device, ordinal);
  if (device == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  CUresult r = ValidDevice(ordinal);
  if (r == CUDA_SUCCESS) *device = ordinal;
  return call.Exit(r);
}

CUresult CUDAAPI cuDeviceGetName(char* name, int len, CUdevice dev) {
  KOVRA_DRIVER_ENTRY(cuDeviceGetName, name, len, dev);
  if (name == nullptr || len <= 0) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (dev < 0 || static_cast<std::size_t>(dev) >= m.devices_.size()) return call.Exit(CUDA_ERROR_INVALID_DEVICE);
  const std::string& n = m.devices_[static_cast<std::size_t>(dev)].config.name;
  std::size_t k = std::min(n.size(), static_cast<std::size_t>(len - 1));
  std::memcpy(name, n.data(), k);
  name[k] = '\0';
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
  KOVRA_DRIVER_ENTRY(cuDevicePrimaryCtxRetain, pctx, dev);
  if (pctx == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  bool created = false;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    if (dev < 0 || static_cast<std::size_t>(dev) >= m.devices_.size()) return call.Exit(CUDA_ERROR_INVALID_DEVICE);
    created = m.devices_[static_cast<std::size_t>(dev)].primary == nullptr;
    *pctx = m.PrimaryContextLocked(dev);
    ++(*pctx)->primary_refs;
  }
  if (created) kovra::sim::AnnounceContext(*pctx);
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuDevicePrimaryCtxRelease(CUdevice dev) {
  KOVRA_DRIVER_ENTRY(cuDevicePrimaryCtxRelease_v2, dev);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (dev < 0 || static_cast<std::size_t>(dev) >= m.devices_.size()) return call.Exit(CUDA_ERROR_INVALID_DEVICE);
  CUctx_st* ctx = m.devices_[static_cast<std::size_t>(dev)].primary;
  if (ctx == nullptr || ctx->primary_refs == 0) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
  // The primary context stays alive at refcount 0: the runtime keeps using it.
  --ctx->primary_refs;
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuCtxGetCurrent(CUcontext* pctx) {
  KOVRA_DRIVER_ENTRY(cuCtxGetCurrent, pctx);
  if (pctx == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  *pctx = kovra::sim::CurrentContext();
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuCtxSetCurrent(CUcontext ctx) {
  KOVRA_DRIVER_ENTRY(cuCtxSetCurrent, ctx);
  if (ctx != nullptr && !LiveContext(ctx)) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
  kovra::sim::SetCurrentContext(ctx);
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuCtxPushCurrent(CUcontext ctx) {
  KOVRA_DRIVER_ENTRY(cuCtxPushCurrent_v2, ctx);
  if (ctx == nullptr || !LiveContext(ctx)) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
  kovra::sim::PushContext(ctx);
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuCtxPopCurrent(CUcontext* pctx) {
  KOVRA_DRIVER_ENTRY(cuCtxPopCurrent_v2, pctx);
  CUctx_st* top = kovra::sim::PopContext();
  if (top == nullptr) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
  if (pctx != nullptr) *pctx = top;
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuCtxGetDevice(CUdevice* device) {
  KOVRA_DRIVER_ENTRY(cuCtxGetDevice, device);
  if (device == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  CUctx_st* ctx = kovra::sim::CurrentContext();
  if (ctx == nullptr) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
  *device = ctx->device;
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuCtxSynchronize(void) {
  KOVRA_DRIVER_ENTRY_NOARGS(cuCtxSynchronize);
  const std::uint64_t start = kovra::sim::NowNs();
  CUctx_st* ctx = kovra::sim::CurrentContext();
  if (ctx == nullptr) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
  std::uint64_t idle = 0;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    if (m.contexts_.count(ctx) == 0) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
    idle = m.ContextIdleAtLocked(ctx);
  }
  kovra::sim::WaitForDevice(idle);
  kovra::sim::Activity::Get().EmitSynchronization(CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_CONTEXT_SYNCHRONIZE, start,
                                                  kovra::sim::NowNs(), call.correlation_id(), ctx->uid,
                                                  CUPTI_SYNCHRONIZATION_INVALID_VALUE, CUDA_SUCCESS);
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuStreamCreate(CUstream* phStream, unsigned int Flags) {
  KOVRA_DRIVER_ENTRY(cuStreamCreate, phStream, Flags);
  if (phStream == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  CUctx_st* ctx = kovra::sim::CurrentContext();
  if (ctx == nullptr) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    if (m.contexts_.count(ctx) == 0) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
    *phStream = m.NewStreamLocked(ctx, false);
    (*phStream)->non_blocking = (Flags & CU_STREAM_NON_BLOCKING) != 0;
  }
  kovra::sim::Callbacks::Get().Resource(CUPTI_CBID_RESOURCE_STREAM_CREATED, ctx, nullptr, *phStream);
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuStreamDestroy(CUstream hStream) {
  KOVRA_DRIVER_ENTRY(cuStreamDestroy_v2, hStream);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (hStream == nullptr || m.streams_.count(hStream) == 0 || hStream->is_default) {
    return call.Exit(CUDA_ERROR_INVALID_HANDLE);
  }
  // Work already queued still completes; the timeline entry stays with its context.
  m.streams_.erase(hStream);
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuStreamSynchronize(CUstream hStream) {
  KOVRA_DRIVER_ENTRY(cuStreamSynchronize, hStream);
  const std::uint64_t start = kovra::sim::NowNs();
  CUctx_st* ctx = kovra::sim::CurrentContext();
  std::uint64_t end = 0;
  std::uint32_t context_id = 0, stream_id = 0;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    CUstream_st* s = m.ResolveStreamLocked(ctx, hStream);
    if (s == nullptr) return call.Exit(CUDA_ERROR_INVALID_HANDLE);
    end = s->is_default ? m.ContextIdleAtLocked(s->ctx) : s->last_end_ns;
    context_id = s->ctx->uid;
    stream_id = s->id;
  }
  kovra::sim::WaitForDevice(end);
  kovra::sim::Activity::Get().EmitSynchronization(CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_STREAM_SYNCHRONIZE, start,
                                                  kovra::sim::NowNs(), call.correlation_id(), context_id, stream_id,
                                                  CUDA_SUCCESS);
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuModuleLoadData(CUmodule* module, const void* image) {
  KOVRA_DRIVER_ENTRY(cuModuleLoadData, module, image);
  if (module == nullptr || image == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  CUctx_st* ctx = kovra::sim::CurrentContext();
  if (ctx == nullptr) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
  std::optional<std::size_t> size = kovra::sim::ImageSizeFromHeader(image);
  if (!size) return call.Exit(CUDA_ERROR_INVALID_IMAGE);
  auto parsed = kovra::sim::ParseImage(image, *size);
  if (!parsed) return call.Exit(CUDA_ERROR_INVALID_IMAGE);
  CUpti_ModuleResourceData data{};
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    if (m.contexts_.count(ctx) == 0) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
    auto mod = std::make_unique<CUmod_st>();
    mod->ctx = ctx;
    mod->id = m.next_module_id_++;
    const auto* bytes = static_cast<const std::uint8_t*>(image);
    mod->image.assign(bytes, bytes + *size);
    mod->crc32 = kovra::sim::ImageCrc(mod->image.data(), mod->image.size());
    for (std::size_t i = 0; i < parsed->functions.size(); ++i) {
      const auto& pf = parsed->functions[i];
      auto f = std::make_unique<CUfunc_st>();
      f->module = mod.get();
      f->name = kovra::sim::Intern(pf.name);
      f->registers = static_cast<int>(pf.registers);
      f->static_shared_bytes = static_cast<int>(pf.static_shared_bytes);
      f->local_bytes_per_thread = static_cast<int>(pf.local_bytes_per_thread);
      f->max_threads_per_block = static_cast<int>(pf.max_threads_per_block);
      f->instruction_count = pf.instruction_count;
      f->duration_ns = pf.duration_ns;
      f->index = static_cast<std::uint32_t>(i);
      f->kernel.function = f.get();
      m.functions_[f.get()] = f.get();
      m.runtime_functions_[&f->host_stub] = f.get();
      m.runtime_functions_[&f->kernel] = f.get();
      mod->functions.push_back(std::move(f));
    }
    *module = mod.get();
    m.modules_.insert(mod.get());
    data.moduleId = mod->id;
    data.cubinSize = mod->image.size();
    data.pCubin = reinterpret_cast<const char*>(mod->image.data());
    m.owned_modules_.push_back(std::move(mod));
  }
  // The image lives as long as the module object, which is never freed.
  kovra::sim::Callbacks::Get().Resource(CUPTI_CBID_RESOURCE_MODULE_LOADED, ctx, &data);
  kovra::sim::Callbacks::Get().Resource(CUPTI_CBID_RESOURCE_MODULE_PROFILED, ctx, &data);
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuModuleUnload(CUmodule hmod) {
  KOVRA_DRIVER_ENTRY(cuModuleUnload, hmod);
  CUpti_ModuleResourceData data{};
  CUctx_st* ctx = nullptr;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    if (hmod == nullptr || m.modules_.count(hmod) == 0) return call.Exit(CUDA_ERROR_INVALID_HANDLE);
    data.moduleId = hmod->id;
    data.cubinSize = hmod->image.size();
    data.pCubin = reinterpret_cast<const char*>(hmod->image.data());
    ctx = hmod->ctx;
  }
  kovra::sim::Callbacks::Get().Resource(CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING, ctx, &data);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.modules_.erase(hmod) == 0) return call.Exit(CUDA_ERROR_INVALID_HANDLE);
  for (auto& f : hmod->functions) {
    m.functions_.erase(f.get());
    m.runtime_functions_.erase(&f->host_stub);
    m.runtime_functions_.erase(&f->kernel);
  }
  // The code is gone: its source look-ups need not be kept any longer.
  kovra::sim::ForgetImageSources(hmod->crc32, hmod->image.size());
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuModuleGetFunction(CUfunction* hfunc, CUmodule hmod, const char* name) {
  KOVRA_DRIVER_ENTRY(cuModuleGetFunction, hfunc, hmod, name);
  if (hfunc == nullptr || name == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (hmod == nullptr || m.modules_.count(hmod) == 0) return call.Exit(CUDA_ERROR_INVALID_HANDLE);
  for (auto& f : hmod->functions) {
    if (std::strcmp(f->name, name) == 0) {
      *hfunc = f.get();
      return call.Exit(CUDA_SUCCESS);
    }
  }
  return call.Exit(CUDA_ERROR_NOT_FOUND);
}

// The shape a legacy launch (cuLaunch, cuLaunchGrid) runs with.
CUresult CUDAAPI cuFuncSetBlockShape(CUfunction hfunc, int x, int y, int z) {
  KOVRA_DRIVER_ENTRY(cuFuncSetBlockShape, hfunc, x, y, z);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.functions_.count(hfunc) == 0) return call.Exit(CUDA_ERROR_INVALID_HANDLE);
  if (x <= 0 || y <= 0 || z <= 0) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  hfunc->legacy_block[0] = x;
  hfunc->legacy_block[1] = y;
  hfunc->legacy_block[2] = z;
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuFuncSetSharedSize(CUfunction hfunc, unsigned int bytes) {
  KOVRA_DRIVER_ENTRY(cuFuncSetSharedSize, hfunc, bytes);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.functions_.count(hfunc) == 0) return call.Exit(CUDA_ERROR_INVALID_HANDLE);
  hfunc->legacy_shared = bytes;
  return call.Exit(CUDA_SUCCESS);
}

// The settable attributes, each checked as the driver checks it; the others
// are read-only (CUDA_ERROR_INVALID_VALUE).
CUresult CUDAAPI cuFuncSetAttribute(CUfunction hfunc, CUfunction_attribute attrib, int value) {
  KOVRA_DRIVER_ENTRY(cuFuncSetAttribute, hfunc, attrib, value);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.functions_.count(hfunc) == 0) return call.Exit(CUDA_ERROR_INVALID_HANDLE);
  switch (attrib) {
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES: {
      const auto& dev = m.devices_[static_cast<std::size_t>(hfunc->module->ctx->device)].config;
      const auto room = static_cast<long long>(dev.shared_mem_per_block_optin) - hfunc->static_shared_bytes;
      if (value < 0 || value > room) return call.Exit(CUDA_ERROR_INVALID_VALUE);
      hfunc->max_dynamic_shared = value;
      return call.Exit(CUDA_SUCCESS);
    }
    case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT:
      if (value < -1 || value > 100) return call.Exit(CUDA_ERROR_INVALID_VALUE);
      hfunc->shared_carveout = value;
      return call.Exit(CUDA_SUCCESS);
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH:
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT:
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_DEPTH:
    case CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED:
    case CU_FUNC_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE:
      return call.Exit(value < 0 ? CUDA_ERROR_INVALID_VALUE : CUDA_SUCCESS);
    default:
      return call.Exit(CUDA_ERROR_INVALID_VALUE);
  }
}

CUresult CUDAAPI cuFuncSetCacheConfig(CUfunction hfunc, CUfunc_cache config) {
  KOVRA_DRIVER_ENTRY(cuFuncSetCacheConfig, hfunc, config);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.functions_.count(hfunc) == 0) return call.Exit(CUDA_ERROR_INVALID_HANDLE);
  if (config < CU_FUNC_CACHE_PREFER_NONE || config > CU_FUNC_CACHE_PREFER_EQUAL) {
    return call.Exit(CUDA_ERROR_INVALID_VALUE);
  }
  hfunc->cache_config = static_cast<int>(config);
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuLaunchKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
                                unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,
                                unsigned int sharedMemBytes, CUstream hStream, void** kernelParams, void** extra) {
  const cuLaunchKernel_params params{f,         gridDimX,       gridDimY, gridDimZ,     blockDimX, blockDimY,
                                     blockDimZ, sharedMemBytes, hStream,  kernelParams, extra};
  return kovra::sim::DriverLaunchKernel(CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel, "cuLaunchKernel", &params, f,
                                        {{gridDimX, gridDimY, gridDimZ}, {blockDimX, blockDimY, blockDimZ},
                                         sharedMemBytes, hStream});
}

CUresult CUDAAPI cuOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, CUfunction func, int blockSize,
                                                             size_t dynamicSMemSize) {
  KOVRA_DRIVER_ENTRY(cuOccupancyMaxActiveBlocksPerMultiprocessor, numBlocks, func, blockSize, dynamicSMemSize);
  if (numBlocks == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.functions_.count(func) == 0) return call.Exit(CUDA_ERROR_INVALID_HANDLE);
  const auto& dev = m.devices_[static_cast<std::size_t>(func->module->ctx->device)].config;
  *numBlocks = kovra::sim::OccupancyBlocksPerSm(dev, *func, blockSize, dynamicSMemSize);
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuMemAlloc(CUdeviceptr* dptr, size_t bytesize) {
  KOVRA_DRIVER_ENTRY(cuMemAlloc_v2, dptr, bytesize);
  return call.Exit(AllocateOnCurrentDevice(bytesize, kovra::sim::MemoryKind::kDevice, dptr, {call.correlation_id()}));
}

CUresult CUDAAPI cuMemAllocPitch(CUdeviceptr* dptr, size_t* pPitch, size_t WidthInBytes, size_t Height,
                                 unsigned int ElementSizeBytes) {
  KOVRA_DRIVER_ENTRY(cuMemAllocPitch_v2, dptr, pPitch, WidthInBytes, Height, ElementSizeBytes);
  if (pPitch == nullptr || WidthInBytes == 0 || Height == 0) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  if (ElementSizeBytes != 4 && ElementSizeBytes != 8 && ElementSizeBytes != 16) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  // Rows start on the texture alignment of the devices modelled (512 bytes).
  constexpr std::size_t kPitchAlign = 512;
  const std::size_t pitch = (WidthInBytes + kPitchAlign - 1) / kPitchAlign * kPitchAlign;
  const CUresult r = AllocateOnCurrentDevice(pitch * Height, kovra::sim::MemoryKind::kDevice, dptr, {call.correlation_id()});
  if (r == CUDA_SUCCESS) *pPitch = pitch;
  return call.Exit(r);
}

CUresult CUDAAPI cuMemAllocManaged(CUdeviceptr* dptr, size_t bytesize, unsigned int flags) {
  KOVRA_DRIVER_ENTRY(cuMemAllocManaged, dptr, bytesize, flags);
  return call.Exit(AllocateOnCurrentDevice(bytesize, kovra::sim::MemoryKind::kManaged, dptr, {call.correlation_id()}));
}

CUresult CUDAAPI cuMemAllocHost(void** pp, size_t bytesize) {
  KOVRA_DRIVER_ENTRY(cuMemAllocHost_v2, pp, bytesize);
  CUctx_st* ctx = kovra::sim::CurrentContext();
  if (ctx == nullptr) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
  return call.Exit(kovra::sim::Allocate(bytesize, kovra::sim::MemoryKind::kPinned, ctx->device, pp, {call.correlation_id()}));
}

CUresult CUDAAPI cuMemHostAlloc(void** pp, size_t bytesize, unsigned int Flags) {
  KOVRA_DRIVER_ENTRY(cuMemHostAlloc, pp, bytesize, Flags);
  constexpr unsigned kKnownFlags = CU_MEMHOSTALLOC_PORTABLE | CU_MEMHOSTALLOC_DEVICEMAP | CU_MEMHOSTALLOC_WRITECOMBINED;
  if ((Flags & ~kKnownFlags) != 0) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  CUctx_st* ctx = kovra::sim::CurrentContext();
  if (ctx == nullptr) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
  return call.Exit(kovra::sim::Allocate(bytesize, kovra::sim::MemoryKind::kPinned, ctx->device, pp, {call.correlation_id()}));
}

CUresult CUDAAPI cuMemFree(CUdeviceptr dptr) {
  KOVRA_DRIVER_ENTRY(cuMemFree_v2, dptr);
  return call.Exit(kovra::sim::Release(Ptr(dptr), false, {call.correlation_id()}));
}

CUresult CUDAAPI cuMemFreeHost(void* p) {
  KOVRA_DRIVER_ENTRY(cuMemFreeHost, p);
  return call.Exit(kovra::sim::Release(p, true, {call.correlation_id()}));
}

// --- Stream-ordered allocations and pools ---------------------------------------

CUresult CUDAAPI cuMemAllocAsync(CUdeviceptr* dptr, size_t bytesize, CUstream hStream) {
  KOVRA_DRIVER_ENTRY(cuMemAllocAsync, dptr, bytesize, hStream);
  CUctx_st* ctx = kovra::sim::CurrentContext();
  if (ctx == nullptr) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
  CUmemPoolHandle_st* pool = nullptr;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    pool = kovra::sim::DefaultPoolLocked(ctx->device);
  }
  return call.Exit(AllocateOnCurrentDevice(bytesize, kovra::sim::MemoryKind::kDevice, dptr,
                                           {call.correlation_id(), true, hStream, pool}));
}

CUresult CUDAAPI cuMemAllocFromPoolAsync(CUdeviceptr* dptr, size_t bytesize, CUmemoryPool pool, CUstream hStream) {
  KOVRA_DRIVER_ENTRY(cuMemAllocFromPoolAsync, dptr, bytesize, pool, hStream);
  if (pool == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  if (dptr == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  int device = 0;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    if (m.pools_.count(pool) == 0) return call.Exit(CUDA_ERROR_INVALID_VALUE);
    device = pool->device;
  }
  if (kovra::sim::CurrentContext() == nullptr) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
  void* p = nullptr;
  const CUresult r = kovra::sim::Allocate(bytesize, kovra::sim::MemoryKind::kDevice, device, &p,
                                          {call.correlation_id(), true, hStream, pool});
  *dptr = static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(p));
  return call.Exit(r);
}

CUresult CUDAAPI cuMemFreeAsync(CUdeviceptr dptr, CUstream hStream) {
  KOVRA_DRIVER_ENTRY(cuMemFreeAsync, dptr, hStream);
  if (kovra::sim::CurrentContext() == nullptr) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
  // A stream-ordered free of a null pointer is an error, unlike cuMemFree's.
  if (dptr == 0) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  return call.Exit(kovra::sim::Release(Ptr(dptr), false, {call.correlation_id(), true, hStream, nullptr}));
}

CUresult CUDAAPI cuMemPoolCreate(CUmemoryPool* pool, const CUmemPoolProps* poolProps) {
  KOVRA_DRIVER_ENTRY(cuMemPoolCreate, pool, poolProps);
  if (pool == nullptr || poolProps == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  if (poolProps->allocType != CU_MEM_ALLOCATION_TYPE_PINNED || poolProps->location.type != CU_MEM_LOCATION_TYPE_DEVICE) {
    return call.Exit(CUDA_ERROR_INVALID_VALUE);
  }
  Machine& m = Machine::Get();
  CUpti_ActivityMemoryPool3 record{};
  {
    std::lock_guard lock(m.mu_);
    const int device = poolProps->location.id;
    if (device < 0 || static_cast<std::size_t>(device) >= m.devices_.size()) return call.Exit(CUDA_ERROR_INVALID_DEVICE);
    CUmemPoolHandle_st* p = kovra::sim::NewPoolLocked(device, false);
    *pool = p;
    record = kovra::sim::PoolRecordLocked(*p, CUPTI_ACTIVITY_MEMORY_POOL_OPERATION_TYPE_CREATED, call.correlation_id());
  }
  kovra::sim::EmitPoolRecord(record);
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuMemPoolDestroy(CUmemoryPool pool) {
  KOVRA_DRIVER_ENTRY(cuMemPoolDestroy, pool);
  Machine& m = Machine::Get();
  CUpti_ActivityMemoryPool3 record{};
  {
    std::lock_guard lock(m.mu_);
    // A device's default pool cannot be destroyed. Allocations still live in
    // a destroyed pool stay valid until they are freed, as in CUDA.
    if (m.pools_.count(pool) == 0 || pool->is_default) return call.Exit(CUDA_ERROR_INVALID_VALUE);
    m.pools_.erase(pool);
    record = kovra::sim::PoolRecordLocked(*pool, CUPTI_ACTIVITY_MEMORY_POOL_OPERATION_TYPE_DESTROYED, call.correlation_id());
  }
  kovra::sim::EmitPoolRecord(record);
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuDeviceGetDefaultMemPool(CUmemoryPool* pool_out, CUdevice dev) {
  KOVRA_DRIVER_ENTRY(cuDeviceGetDefaultMemPool, pool_out, dev);
  if (pool_out == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  CUmemPoolHandle_st* pool = kovra::sim::DefaultPoolLocked(dev);
  if (pool == nullptr) return call.Exit(CUDA_ERROR_INVALID_DEVICE);
  *pool_out = pool;
  return call.Exit(CUDA_SUCCESS);
}

// --- Virtual memory management ---------------------------------------------------
// Address space is reserved, physical memory created, and the two joined by
// cuMemMap. CUPTI reports the mapping as the allocation (the bytes a kernel
// can reach) and the unmapping as its release.

namespace {

// The granularity of physical allocations and mappings on the devices modelled.
constexpr std::size_t kVmmGranularity = 2u << 20;

bool ValidAllocationProp(const CUmemAllocationProp* prop) {
  if (prop == nullptr || prop->type != CU_MEM_ALLOCATION_TYPE_PINNED) return false;
  if (prop->location.type != CU_MEM_LOCATION_TYPE_DEVICE) return false;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  return prop->location.id >= 0 && static_cast<std::size_t>(prop->location.id) < m.devices_.size();
}

}  // namespace

CUresult CUDAAPI cuMemGetAllocationGranularity(size_t* granularity, const CUmemAllocationProp* prop,
                                               CUmemAllocationGranularity_flags option) {
  KOVRA_DRIVER_ENTRY(cuMemGetAllocationGranularity, granularity, prop, option);
  if (granularity == nullptr || !ValidAllocationProp(prop)) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  *granularity = kVmmGranularity;
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuMemAddressReserve(CUdeviceptr* ptr, size_t size, size_t alignment, CUdeviceptr addr,
                                     unsigned long long flags) {
  KOVRA_DRIVER_ENTRY(cuMemAddressReserve, ptr, size, alignment, addr, flags);
  if (ptr == nullptr || size == 0 || size % kVmmGranularity != 0 || flags != 0) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  void* block = kovra::sim::HostBlocks::Get().Take(size);
  if (block == nullptr) return call.Exit(CUDA_ERROR_OUT_OF_MEMORY);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  m.reservations_[reinterpret_cast<std::uintptr_t>(block)] = kovra::sim::Reservation{size, block};
  *ptr = static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(block));
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuMemAddressFree(CUdeviceptr ptr, size_t size) {
  KOVRA_DRIVER_ENTRY(cuMemAddressFree, ptr, size);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  auto it = m.reservations_.find(static_cast<std::uintptr_t>(ptr));
  if (it == m.reservations_.end() || it->second.size != size) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  // A range that still holds mappings cannot be given back.
  auto mapped = m.allocations_.lower_bound(it->first);
  if (mapped != m.allocations_.end() && mapped->first < it->first + size) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  kovra::sim::HostBlocks::Get().Give(it->second.base);
  m.reservations_.erase(it);
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuMemCreate(CUmemGenericAllocationHandle* handle, size_t size, const CUmemAllocationProp* prop,
                             unsigned long long flags) {
  KOVRA_DRIVER_ENTRY(cuMemCreate, handle, size, prop, flags);
  if (handle == nullptr || size == 0 || size % kVmmGranularity != 0 || flags != 0 || !ValidAllocationProp(prop)) {
    return call.Exit(CUDA_ERROR_INVALID_VALUE);
  }
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  const std::uint64_t h = m.next_physical_handle_++;
  m.physical_[h] = kovra::sim::PhysicalAllocation{size, prop->location.id};
  *handle = h;
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuMemRelease(CUmemGenericAllocationHandle handle) {
  KOVRA_DRIVER_ENTRY(cuMemRelease, handle);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  // Mappings of a released handle stay valid until they are unmapped.
  return call.Exit(m.physical_.erase(handle) == 1 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE);
}

CUresult CUDAAPI cuMemMap(CUdeviceptr ptr, size_t size, size_t offset, CUmemGenericAllocationHandle handle,
                          unsigned long long flags) {
  KOVRA_DRIVER_ENTRY(cuMemMap, ptr, size, offset, handle, flags);
  if (flags != 0 || size == 0 || size % kVmmGranularity != 0 || offset % kVmmGranularity != 0) {
    return call.Exit(CUDA_ERROR_INVALID_VALUE);
  }
  Machine& m = Machine::Get();
  CUpti_ActivityMemory4 record;
  {
    std::lock_guard lock(m.mu_);
    auto phys = m.physical_.find(handle);
    if (phys == m.physical_.end() || offset > phys->second.size || size > phys->second.size - offset) {
      return call.Exit(CUDA_ERROR_INVALID_VALUE);
    }
    const auto address = static_cast<std::uintptr_t>(ptr);
    // The range must lie inside one reservation and overlap no mapping.
    auto res = m.reservations_.upper_bound(address);
    if (res == m.reservations_.begin()) return call.Exit(CUDA_ERROR_INVALID_VALUE);
    --res;
    if (address - res->first >= res->second.size || size > res->second.size - (address - res->first)) {
      return call.Exit(CUDA_ERROR_INVALID_VALUE);
    }
    auto next = m.allocations_.lower_bound(address);
    if (next != m.allocations_.end() && next->first < address + size) return call.Exit(CUDA_ERROR_INVALID_VALUE);
    if (next != m.allocations_.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second.size > address) return call.Exit(CUDA_ERROR_INVALID_VALUE);
    }
    kovra::sim::Allocation& a = m.allocations_[address];
    a = kovra::sim::Allocation{size, kovra::sim::MemoryKind::kDevice, phys->second.device, nullptr, nullptr, true};
    record = kovra::sim::MemoryRecordLocked(a, address, true, {call.correlation_id()}, CUPTI_INVALID_STREAM_ID);
  }
  kovra::sim::EmitMemoryRecord(record);
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuMemUnmap(CUdeviceptr ptr, size_t size) {
  KOVRA_DRIVER_ENTRY(cuMemUnmap, ptr, size);
  Machine& m = Machine::Get();
  CUpti_ActivityMemory4 record;
  {
    std::lock_guard lock(m.mu_);
    auto it = m.allocations_.find(static_cast<std::uintptr_t>(ptr));
    if (it == m.allocations_.end() || !it->second.mapped || it->second.size != size) {
      return call.Exit(CUDA_ERROR_INVALID_VALUE);
    }
    record = kovra::sim::MemoryRecordLocked(it->second, it->first, false, {call.correlation_id()},
                                            CUPTI_INVALID_STREAM_ID);
    m.allocations_.erase(it);
  }
  kovra::sim::EmitMemoryRecord(record);
  return call.Exit(CUDA_SUCCESS);
}

using kovra::sim::Side;

CUresult CUDAAPI cuMemcpy(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount) {
  KOVRA_DRIVER_ENTRY(cuMemcpy, dst, src, ByteCount);
  return call.Exit(kovra::sim::CopyLinear(Ptr(dst), Ptr(src), ByteCount, Side::kAny, Side::kAny, nullptr, false,
                                          call.correlation_id()));
}

CUresult CUDAAPI cuMemcpyAsync(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount, CUstream hStream) {
  KOVRA_DRIVER_ENTRY(cuMemcpyAsync, dst, src, ByteCount, hStream);
  return call.Exit(kovra::sim::CopyLinear(Ptr(dst), Ptr(src), ByteCount, Side::kAny, Side::kAny, hStream, true,
                                          call.correlation_id()));
}

CUresult CUDAAPI cuMemcpyHtoD(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount) {
  KOVRA_DRIVER_ENTRY(cuMemcpyHtoD_v2, dstDevice, srcHost, ByteCount);
  return call.Exit(kovra::sim::CopyLinear(Ptr(dstDevice), srcHost, ByteCount, Side::kDevice, Side::kHost, nullptr,
                                          false, call.correlation_id()));
}

CUresult CUDAAPI cuMemcpyDtoH(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount) {
  KOVRA_DRIVER_ENTRY(cuMemcpyDtoH_v2, dstHost, srcDevice, ByteCount);
  return call.Exit(kovra::sim::CopyLinear(dstHost, Ptr(srcDevice), ByteCount, Side::kHost, Side::kDevice, nullptr,
                                          false, call.correlation_id()));
}

CUresult CUDAAPI cuMemcpyDtoD(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount) {
  KOVRA_DRIVER_ENTRY(cuMemcpyDtoD_v2, dstDevice, srcDevice, ByteCount);
  return call.Exit(kovra::sim::CopyLinear(Ptr(dstDevice), Ptr(srcDevice), ByteCount, Side::kDevice, Side::kDevice,
                                          nullptr, false, call.correlation_id()));
}

CUresult CUDAAPI cuMemcpyHtoDAsync(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount, CUstream hStream) {
  KOVRA_DRIVER_ENTRY(cuMemcpyHtoDAsync_v2, dstDevice, srcHost, ByteCount, hStream);
  return call.Exit(kovra::sim::CopyLinear(Ptr(dstDevice), srcHost, ByteCount, Side::kDevice, Side::kHost, hStream,
                                          true, call.correlation_id()));
}

CUresult CUDAAPI cuMemcpyDtoHAsync(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount, CUstream hStream) {
  KOVRA_DRIVER_ENTRY(cuMemcpyDtoHAsync_v2, dstHost, srcDevice, ByteCount, hStream);
  return call.Exit(kovra::sim::CopyLinear(dstHost, Ptr(srcDevice), ByteCount, Side::kHost, Side::kDevice, hStream,
                                          true, call.correlation_id()));
}

CUresult CUDAAPI cuMemcpyDtoDAsync(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount, CUstream hStream) {
  KOVRA_DRIVER_ENTRY(cuMemcpyDtoDAsync_v2, dstDevice, srcDevice, ByteCount, hStream);
  return call.Exit(kovra::sim::CopyLinear(Ptr(dstDevice), Ptr(srcDevice), ByteCount, Side::kDevice, Side::kDevice,
                                          hStream, true, call.correlation_id()));
}

CUresult CUDAAPI cuMemcpyPeer(CUdeviceptr dstDevice, CUcontext dstContext, CUdeviceptr srcDevice,
                              CUcontext srcContext, size_t ByteCount) {
  KOVRA_DRIVER_ENTRY(cuMemcpyPeer, dstDevice, dstContext, srcDevice, srcContext, ByteCount);
  return call.Exit(kovra::sim::CopyPeer(Ptr(dstDevice), dstContext, Ptr(srcDevice), srcContext, ByteCount, nullptr,
                                        false, call.correlation_id()));
}

CUresult CUDAAPI cuMemcpyPeerAsync(CUdeviceptr dstDevice, CUcontext dstContext, CUdeviceptr srcDevice,
                                   CUcontext srcContext, size_t ByteCount, CUstream hStream) {
  KOVRA_DRIVER_ENTRY(cuMemcpyPeerAsync, dstDevice, dstContext, srcDevice, srcContext, ByteCount, hStream);
  return call.Exit(kovra::sim::CopyPeer(Ptr(dstDevice), dstContext, Ptr(srcDevice), srcContext, ByteCount, hStream,
                                        true, call.correlation_id()));
}

CUresult CUDAAPI cuArrayCreate(CUarray* pHandle, const CUDA_ARRAY_DESCRIPTOR* pAllocateArray) {
  KOVRA_DRIVER_ENTRY(cuArrayCreate_v2, pHandle, pAllocateArray);
  if (pHandle == nullptr || pAllocateArray == nullptr || pAllocateArray->Width == 0) {
    return call.Exit(CUDA_ERROR_INVALID_VALUE);
  }
  CUctx_st* ctx = kovra::sim::CurrentContext();
  if (ctx == nullptr) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
  auto a = std::make_unique<CUarray_st>();
  a->ctx = ctx;
  a->bytes.resize(pAllocateArray->Width * std::max<std::size_t>(pAllocateArray->Height, 1) *
                  std::max(pAllocateArray->NumChannels, 1u) * FormatBytes(pAllocateArray->Format));
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  *pHandle = a.get();
  m.arrays_.insert(a.get());
  m.owned_arrays_.push_back(std::move(a));
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuArrayDestroy(CUarray hArray) {
  KOVRA_DRIVER_ENTRY(cuArrayDestroy, hArray);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.arrays_.erase(hArray) == 0) return call.Exit(CUDA_ERROR_INVALID_HANDLE);
  std::vector<std::uint8_t>().swap(hArray->bytes);
  return call.Exit(CUDA_SUCCESS);
}

CUresult CUDAAPI cuMemcpyHtoA(CUarray dstArray, size_t dstOffset, const void* srcHost, size_t ByteCount) {
  KOVRA_DRIVER_ENTRY(cuMemcpyHtoA_v2, dstArray, dstOffset, srcHost, ByteCount);
  if (dstArray == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  return call.Exit(kovra::sim::CopyArray(dstArray, dstOffset, nullptr, nullptr, 0, srcHost, ByteCount,
                                         call.correlation_id()));
}

CUresult CUDAAPI cuMemcpyAtoH(void* dstHost, CUarray srcArray, size_t srcOffset, size_t ByteCount) {
  KOVRA_DRIVER_ENTRY(cuMemcpyAtoH_v2, dstHost, srcArray, srcOffset, ByteCount);
  if (srcArray == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  return call.Exit(kovra::sim::CopyArray(nullptr, 0, dstHost, srcArray, srcOffset, nullptr, ByteCount,
                                         call.correlation_id()));
}

CUresult CUDAAPI cuMemcpyAtoA(CUarray dstArray, size_t dstOffset, CUarray srcArray, size_t srcOffset,
                              size_t ByteCount) {
  KOVRA_DRIVER_ENTRY(cuMemcpyAtoA_v2, dstArray, dstOffset, srcArray, srcOffset, ByteCount);
  if (dstArray == nullptr || srcArray == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  return call.Exit(kovra::sim::CopyArray(dstArray, dstOffset, nullptr, srcArray, srcOffset, nullptr, ByteCount,
                                         call.correlation_id()));
}

CUresult CUDAAPI cuMemcpyAtoD(CUdeviceptr dstDevice, CUarray srcArray, size_t srcOffset, size_t ByteCount) {
  KOVRA_DRIVER_ENTRY(cuMemcpyAtoD_v2, dstDevice, srcArray, srcOffset, ByteCount);
  if (srcArray == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  return call.Exit(kovra::sim::CopyArray(nullptr, 0, Ptr(dstDevice), srcArray, srcOffset, nullptr, ByteCount,
                                         call.correlation_id()));
}

CUresult CUDAAPI cuMemcpyDtoA(CUarray dstArray, size_t dstOffset, CUdeviceptr srcDevice, size_t ByteCount) {
  KOVRA_DRIVER_ENTRY(cuMemcpyDtoA_v2, dstArray, dstOffset, srcDevice, ByteCount);
  if (dstArray == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  return call.Exit(kovra::sim::CopyArray(dstArray, dstOffset, nullptr, nullptr, 0, Ptr(srcDevice), ByteCount,
                                         call.correlation_id()));
}

CUresult CUDAAPI cuMemsetD8(CUdeviceptr dstDevice, unsigned char uc, size_t N) {
  KOVRA_DRIVER_ENTRY(cuMemsetD8_v2, dstDevice, uc, N);
  return call.Exit(kovra::sim::SetLinear(Ptr(dstDevice), uc, 1, N, nullptr, false, call.correlation_id()));
}

CUresult CUDAAPI cuMemsetD32(CUdeviceptr dstDevice, unsigned int ui, size_t N) {
  KOVRA_DRIVER_ENTRY(cuMemsetD32_v2, dstDevice, ui, N);
  return call.Exit(kovra::sim::SetLinear(Ptr(dstDevice), ui, 4, N, nullptr, false, call.correlation_id()));
}

CUresult CUDAAPI cuMemsetD8Async(CUdeviceptr dstDevice, unsigned char uc, size_t N, CUstream hStream) {
  KOVRA_DRIVER_ENTRY(cuMemsetD8Async, dstDevice, uc, N, hStream);
  return call.Exit(kovra::sim::SetLinear(Ptr(dstDevice), uc, 1, N, hStream, true, call.correlation_id()));
}

CUresult CUDAAPI cuMemsetD32Async(CUdeviceptr dstDevice, unsigned int ui, size_t N, CUstream hStream) {
  KOVRA_DRIVER_ENTRY(cuMemsetD32Async, dstDevice, ui, N, hStream);
  return call.Exit(kovra::sim::SetLinear(Ptr(dstDevice), ui, 4, N, hStream, true, call.correlation_id()));
}

CUresult CUDAAPI cuGetErrorString(CUresult error, const char** pStr) {
  if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *pStr = kovra::sim::DriverErrorString(error);
  return *pStr != nullptr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult CUDAAPI cuGetErrorName(CUresult error, const char** pStr) {
  if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *pStr = kovra::sim::DriverErrorName(error);
  return *pStr != nullptr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}
