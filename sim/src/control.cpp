// The control API: platform configuration, and workload verbs that go
// through the public entry points so that every call is seen as a client's.
#include "kovra_sim/control.h"

#include <cuda_runtime_api.h>

#include <cstring>

#include "activity.h"
#include "launch.h"
#include "callbacks.h"
#include "host_blocks.h"
#include "module_image.h"
#include "profiling.h"
#include "source_index.h"
#include "state.h"

namespace kovra::sim {
namespace {

dim3 ToDim3(const Dim3& d) { return dim3(d.x, d.y, d.z); }

CUdeviceptr DevPtr(const void* p) { return static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(p)); }

// A buffer of one memory kind, released through the matching entry point.
class Buffer {
 public:
  Buffer(MemoryKind kind, std::size_t bytes) : kind_(kind) {
    switch (kind) {
      case MemoryKind::kPageable:
        ptr_ = HostBlocks::Get().Take(bytes);
        if (ptr_ == nullptr && bytes != 0) result_ = static_cast<int>(cudaErrorMemoryAllocation);
        break;
      case MemoryKind::kPinned: result_ = static_cast<int>(cudaMallocHost(&ptr_, bytes)); break;
      case MemoryKind::kManaged: result_ = static_cast<int>(cudaMallocManaged(&ptr_, bytes, cudaMemAttachGlobal)); break;
      default: result_ = static_cast<int>(cudaMalloc(&ptr_, bytes)); break;
    }
  }
  ~Buffer() {
    if (ptr_ == nullptr) return;
    if (kind_ == MemoryKind::kPageable) {
      HostBlocks::Get().Give(ptr_);
    } else if (kind_ == MemoryKind::kPinned) {
      cudaFreeHost(ptr_);
    } else {
      cudaFree(ptr_);
    }
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  void* get() const { return ptr_; }
  int result() const { return result_; }

 private:
  MemoryKind kind_;
  void* ptr_ = nullptr;
  int result_ = 0;
};

class Array {
 public:
  explicit Array(std::size_t bytes) {
    CUDA_ARRAY_DESCRIPTOR desc{};
    desc.Width = bytes;
    desc.Height = 0;
    desc.Format = CU_AD_FORMAT_UNSIGNED_INT8;
    desc.NumChannels = 1;
    result_ = static_cast<int>(cuArrayCreate(&array_, &desc));
  }
  ~Array() {
    if (array_ != nullptr) cuArrayDestroy(array_);
  }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  CUarray get() const { return array_; }
  int result() const { return result_; }

 private:
  CUarray array_ = nullptr;
  int result_ = 0;
};

// Device-side buffers of a copy live on the current device; peer copies
// switch devices for their allocations.
class DeviceSwitch {
 public:
  explicit DeviceSwitch(int device) {
    cudaGetDevice(&saved_);
    result_ = static_cast<int>(cudaSetDevice(device));
  }
  ~DeviceSwitch() { cudaSetDevice(saved_); }
  DeviceSwitch(const DeviceSwitch&) = delete;
  DeviceSwitch& operator=(const DeviceSwitch&) = delete;
  int result() const { return result_; }

 private:
  int saved_ = 0;
  int result_ = 0;
};

bool IsRuntimeError(int r) { return r != 0; }

}  // namespace

void ConfigureDevices(const std::vector<DeviceConfig>& devices) {
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  m.SetDevicesLocked(devices);
}

std::vector<DeviceConfig> Devices() {
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  std::vector<DeviceConfig> out;
  for (const DeviceState& d : m.devices_) {
    out.push_back(d.config);
    out.back().uuid = d.uuid;
  }
  return out;
}

void Reset(std::uint64_t seed) {
  Faults::Clear({});
  Activity::Get().Reset();
  Callbacks::Get().Reset();
  ResetProfiling();
  ResetSourceLookups();
  ResetCollectives();
  Machine& m = Machine::Get();
  m.driver_present_.store(true);
  m.driver_initialized_.store(false);
  SetNvmlPresent(true);
  ResetDeviceClock();
  std::lock_guard lock(m.mu_);
  m.seed_ = seed;
  m.SetDevicesLocked({DeviceConfig{}});
}

SourceLookupStats SourceLookups() {
  const SourceLookupCounts counts = SourceLookupCountsNow();
  return SourceLookupStats{counts.lookups, counts.image_reads, counts.images_held};
}

std::uint64_t Seed() {
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  return m.seed_;
}

void SetDriverPresent(bool present) { Machine::Get().driver_present_.store(present); }

void SetOtherSubscriber(std::string_view tool_name) { Callbacks::Get().SetOtherHolder(tool_name); }

void InjectResult(std::string_view entry_point, int result, int count, int after) {
  if (count == 0) return;
  Faults::Inject(entry_point, result, count, after < 0 ? 0 : after);
}

void ClearInjections(std::string_view entry_point) { Faults::Clear(entry_point); }

void InjectDelay(std::string_view entry_point, int milliseconds, int count) {
  if (count == 0 || milliseconds <= 0) return;
  Faults::Delay(entry_point, milliseconds, count);
}

void DropActivityRecords(std::uint64_t count) { Activity::Get().DropNext(count); }
void InjectDroppedPcSamples(std::uint64_t samples) { AddDroppedPcSamples(samples); }
std::uint64_t PcSamplesTaken() { return PcSamplesIssued(); }

void SetDelivery(Delivery delivery, unsigned flush_period_ms) { Activity::Get().SetDelivery(delivery, flush_period_ms); }

std::vector<std::uint8_t> BuildModuleImage(const ModuleDesc& desc) { return EncodeImage(desc); }

CUresult LoadModule(const ModuleDesc& desc, CUmodule* module) {
  if (RuntimeContext() == nullptr) return CUDA_ERROR_NO_DEVICE;
  std::vector<std::uint8_t> image = EncodeImage(desc);
  return cuModuleLoadData(module, image.data());
}

CUresult UnloadModule(CUmodule module) { return cuModuleUnload(module); }

CUfunction FindFunction(std::string_view name) {
  CUctx_st* ctx = RuntimeContext();
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  for (const auto& [key, f] : m.functions_) {
    if (f->module->ctx == ctx && name == f->name) return f;
  }
  return nullptr;
}

const void* HostFunction(CUfunction function) {
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  return m.functions_.count(function) != 0 ? &function->host_stub : nullptr;
}

cudaKernel_t KernelHandle(CUfunction function) {
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  return m.functions_.count(function) != 0 ? &function->kernel : nullptr;
}

int LaunchKernel(const LaunchDesc& desc) {
  if (RuntimeContext() == nullptr) return desc.api == Api::kRuntime ? static_cast<int>(cudaErrorNoDevice) : static_cast<int>(CUDA_ERROR_NO_DEVICE);
  CUfunction f = desc.function != nullptr ? desc.function : FindFunction(desc.kernel);
  if (f == nullptr) {
    // As the runtime loads a kernel's module on first use.
    ModuleDesc mod;
    FunctionDesc fn;
    fn.name = desc.kernel;
    fn.registers = desc.registers;
    fn.static_shared_bytes = desc.static_shared_bytes;
    fn.local_bytes_per_thread = desc.local_bytes_per_thread;
    fn.instruction_count = desc.instruction_count;
    mod.functions.push_back(fn);
    CUmodule module = nullptr;
    CUresult r = LoadModule(mod, &module);
    if (r == CUDA_SUCCESS) r = cuModuleGetFunction(&f, module, desc.kernel.c_str());
    if (r != CUDA_SUCCESS) return desc.api == Api::kRuntime ? static_cast<int>(cudaErrorInvalidDeviceFunction) : r;
  }
  if (desc.duration_ns) SetNextKernelDuration(*desc.duration_ns);
  int result;
  if (desc.entry != LaunchEntry::kDefault) {
    result = LaunchThrough(desc.entry, f,
                           {{desc.grid.x, desc.grid.y, desc.grid.z}, {desc.block.x, desc.block.y, desc.block.z},
                            desc.dynamic_shared_bytes, desc.stream});
  } else if (desc.api == Api::kRuntime) {
    result = static_cast<int>(cudaLaunchKernel(HostFunction(f), ToDim3(desc.grid), ToDim3(desc.block), nullptr,
                                               desc.dynamic_shared_bytes, desc.stream));
  } else {
    result = static_cast<int>(cuLaunchKernel(f, desc.grid.x, desc.grid.y, desc.grid.z, desc.block.x, desc.block.y,
                                             desc.block.z, desc.dynamic_shared_bytes, desc.stream, nullptr, nullptr));
  }
  TakeNextKernelDuration();  // a failed launch must not pass its duration on
  return result;
}

int Memcpy(const CopyDesc& d) {
  if (RuntimeContext() == nullptr) return d.api == Api::kRuntime ? static_cast<int>(cudaErrorNoDevice) : static_cast<int>(CUDA_ERROR_NO_DEVICE);
  const bool rt = d.api == Api::kRuntime;
  switch (d.kind) {
    case CopyKind::kHtoD:
    case CopyKind::kDtoH:
    case CopyKind::kDtoD:
    case CopyKind::kHtoH: {
      const bool src_host = d.kind == CopyKind::kHtoD || d.kind == CopyKind::kHtoH;
      const bool dst_host = d.kind == CopyKind::kDtoH || d.kind == CopyKind::kHtoH;
      Buffer src(src_host ? d.host_memory : d.device_memory, d.bytes);
      Buffer dst(dst_host ? (d.kind == CopyKind::kHtoH ? MemoryKind::kPageable : d.host_memory) : d.device_memory,
                 d.bytes);
      if (IsRuntimeError(src.result())) return src.result();
      if (IsRuntimeError(dst.result())) return dst.result();
      if (rt) {
        const cudaMemcpyKind kind = d.kind == CopyKind::kHtoD   ? cudaMemcpyHostToDevice
                                    : d.kind == CopyKind::kDtoH ? cudaMemcpyDeviceToHost
                                    : d.kind == CopyKind::kDtoD ? cudaMemcpyDeviceToDevice
                                                                : cudaMemcpyHostToHost;
        return d.async ? cudaMemcpyAsync(dst.get(), src.get(), d.bytes, kind, d.stream)
                       : cudaMemcpy(dst.get(), src.get(), d.bytes, kind);
      }
      switch (d.kind) {
        case CopyKind::kHtoD:
          return d.async ? cuMemcpyHtoDAsync(DevPtr(dst.get()), src.get(), d.bytes, d.stream)
                         : cuMemcpyHtoD(DevPtr(dst.get()), src.get(), d.bytes);
        case CopyKind::kDtoH:
          return d.async ? cuMemcpyDtoHAsync(dst.get(), DevPtr(src.get()), d.bytes, d.stream)
                         : cuMemcpyDtoH(dst.get(), DevPtr(src.get()), d.bytes);
        case CopyKind::kDtoD:
          return d.async ? cuMemcpyDtoDAsync(DevPtr(dst.get()), DevPtr(src.get()), d.bytes, d.stream)
                         : cuMemcpyDtoD(DevPtr(dst.get()), DevPtr(src.get()), d.bytes);
        default:
          return d.async ? cuMemcpyAsync(DevPtr(dst.get()), DevPtr(src.get()), d.bytes, d.stream)
                         : cuMemcpy(DevPtr(dst.get()), DevPtr(src.get()), d.bytes);
      }
    }
    case CopyKind::kPtoP: {
      std::optional<Buffer> src, dst;
      {
        DeviceSwitch on(d.src_device);
        if (IsRuntimeError(on.result())) return on.result();
        src.emplace(d.device_memory, d.bytes);
      }
      {
        DeviceSwitch on(d.dst_device);
        if (IsRuntimeError(on.result())) return on.result();
        dst.emplace(d.device_memory, d.bytes);
      }
      if (IsRuntimeError(src->result())) return src->result();
      if (IsRuntimeError(dst->result())) return dst->result();
      if (rt) {
        return d.async ? cudaMemcpyPeerAsync(dst->get(), d.dst_device, src->get(), d.src_device, d.bytes, d.stream)
                       : cudaMemcpyPeer(dst->get(), d.dst_device, src->get(), d.src_device, d.bytes);
      }
      CUctx_st* src_ctx = PrimaryContext(d.src_device);
      CUctx_st* dst_ctx = PrimaryContext(d.dst_device);
      return d.async ? cuMemcpyPeerAsync(DevPtr(dst->get()), dst_ctx, DevPtr(src->get()), src_ctx, d.bytes, d.stream)
                     : cuMemcpyPeer(DevPtr(dst->get()), dst_ctx, DevPtr(src->get()), src_ctx, d.bytes);
    }
    default: {
      // Arrays are reached through the driver only.
      Array a(d.bytes), b(d.bytes);
      Buffer host(d.host_memory, d.bytes), dev(d.device_memory, d.bytes);
      for (int r : {a.result(), b.result()}) {
        if (r != 0) return r;
      }
      for (int r : {host.result(), dev.result()}) {
        if (r != 0) return r;
      }
      switch (d.kind) {
        case CopyKind::kHtoA: return cuMemcpyHtoA(a.get(), 0, host.get(), d.bytes);
        case CopyKind::kAtoH: return cuMemcpyAtoH(host.get(), a.get(), 0, d.bytes);
        case CopyKind::kAtoA: return cuMemcpyAtoA(b.get(), 0, a.get(), 0, d.bytes);
        case CopyKind::kAtoD: return cuMemcpyAtoD(DevPtr(dev.get()), a.get(), 0, d.bytes);
        default: return cuMemcpyDtoA(a.get(), 0, DevPtr(dev.get()), d.bytes);
      }
    }
  }
}

int Memset(const SetDesc& d) {
  if (RuntimeContext() == nullptr) return d.api == Api::kRuntime ? static_cast<int>(cudaErrorNoDevice) : static_cast<int>(CUDA_ERROR_NO_DEVICE);
  Buffer buf(d.memory, d.bytes);
  if (IsRuntimeError(buf.result())) return buf.result();
  if (d.api == Api::kRuntime) {
    return d.async ? cudaMemsetAsync(buf.get(), d.value, d.bytes, d.stream) : cudaMemset(buf.get(), d.value, d.bytes);
  }
  const auto uc = static_cast<unsigned char>(d.value);
  return d.async ? cuMemsetD8Async(DevPtr(buf.get()), uc, d.bytes, d.stream) : cuMemsetD8(DevPtr(buf.get()), uc, d.bytes);
}

int AllocateThrough(const std::string& entry_point, std::size_t bytes, CUstream stream, std::uint64_t* address) {
  void* p = nullptr;
  CUdeviceptr d = 0;
  int r = -1;
  if (entry_point == "cudaMalloc") r = cudaMalloc(&p, bytes);
  else if (entry_point == "cudaMallocManaged") r = cudaMallocManaged(&p, bytes, cudaMemAttachGlobal);
  else if (entry_point == "cudaMallocHost") r = cudaMallocHost(&p, bytes);
  else if (entry_point == "cudaHostAlloc") r = cudaHostAlloc(&p, bytes, cudaHostAllocDefault);
  else if (entry_point == "cudaMallocAsync") r = cudaMallocAsync(&p, bytes, stream);
  else if (entry_point == "cuMemAlloc") r = cuMemAlloc(&d, bytes);
  else if (entry_point == "cuMemAllocManaged") r = cuMemAllocManaged(&d, bytes, CU_MEM_ATTACH_GLOBAL);
  else if (entry_point == "cuMemAllocHost") r = cuMemAllocHost(&p, bytes);
  else if (entry_point == "cuMemAllocAsync") r = cuMemAllocAsync(&d, bytes, stream);
  *address = p != nullptr ? reinterpret_cast<std::uintptr_t>(p) : static_cast<std::uint64_t>(d);
  return r;
}

int FreeThrough(const std::string& entry_point, std::uint64_t address, CUstream stream) {
  void* p = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
  if (entry_point == "cudaFree") return cudaFree(p);
  if (entry_point == "cudaFreeHost") return cudaFreeHost(p);
  if (entry_point == "cudaFreeAsync") return cudaFreeAsync(p, stream);
  if (entry_point == "cuMemFree") return cuMemFree(static_cast<CUdeviceptr>(address));
  if (entry_point == "cuMemFreeHost") return cuMemFreeHost(p);
  if (entry_point == "cuMemFreeAsync") return cuMemFreeAsync(static_cast<CUdeviceptr>(address), stream);
  return -1;
}

CUstream CreateStream() {
  cudaStream_t s = nullptr;
  return cudaStreamCreate(&s) == cudaSuccess ? s : nullptr;
}

int Synchronize(CUstream stream) {
  return stream == nullptr ? cudaDeviceSynchronize() : cudaStreamSynchronize(stream);
}

std::uint64_t DroppedRecords() { return Activity::Get().Dropped(); }

std::uint64_t ApiCallCount(std::uint32_t domain, std::uint32_t callback_id) {
  return Callbacks::Get().CallCount(static_cast<CUpti_CallbackDomain>(domain), callback_id);
}

}  // namespace kovra::sim
