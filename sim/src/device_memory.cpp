#include "device_memory.h"

#include <cstring>
#include <memory>

#include "activity.h"

#include "host_blocks.h"

namespace kovra::sim {
namespace {

bool IsDeviceKind(MemoryKind k) { return k == MemoryKind::kDevice || k == MemoryKind::kManaged; }
bool IsHostKind(MemoryKind k) { return k == MemoryKind::kPageable || k == MemoryKind::kPinned; }

// Pools report a base address of their own; these lie far from host blocks.
constexpr std::uint64_t kPoolAddressBase = 0x7e0000000000ull;
constexpr std::uint64_t kPoolAddressStride = 0x100000000ull;

}  // namespace

CUpti_ActivityMemory4 MemoryRecordLocked(const Allocation& a, std::uintptr_t address, bool allocation,
                                         const MemoryCall& call, std::uint32_t stream_id) {
  Machine& m = Machine::Get();
  CUpti_ActivityMemory4 r{};
  r.kind = CUPTI_ACTIVITY_KIND_MEMORY2;
  r.memoryOperationType =
      allocation ? CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION : CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE;
  r.memoryKind = static_cast<CUpti_ActivityMemoryKind>(a.kind);
  r.correlationId = call.correlation_id;
  r.address = address;
  r.bytes = a.size;
  r.timestamp = NowNs();
  r.processId = ProcessId();
  r.deviceId = static_cast<std::uint32_t>(a.device);
  // The context the call ran in, or the device's primary context.
  CUctx_st* ctx = CurrentContext();
  if (ctx == nullptr || ctx->device != a.device) {
    ctx = a.device >= 0 && static_cast<std::size_t>(a.device) < m.devices_.size()
              ? m.devices_[static_cast<std::size_t>(a.device)].primary
              : nullptr;
  }
  r.contextId = ctx != nullptr ? ctx->uid : CUPTI_INVALID_CONTEXT_ID;
  r.streamId = call.async ? stream_id : CUPTI_INVALID_STREAM_ID;
  r.isAsync = call.async ? 1 : 0;
  if (a.pool != nullptr) {
    r.memoryPoolConfig.memoryPoolType = CUPTI_ACTIVITY_MEMORY_POOL_TYPE_LOCAL;
    r.memoryPoolConfig.address = a.pool->address;
    r.memoryPoolConfig.releaseThreshold = a.pool->release_threshold;
    r.memoryPoolConfig.pool.size = a.pool->used;
    r.memoryPoolConfig.utilizedSize = a.pool->used;
  }
  return r;
}

void EmitMemoryRecord(const CUpti_ActivityMemory4& record) {
  Activity& act = Activity::Get();
  if (act.KindEnabled(CUPTI_ACTIVITY_KIND_MEMORY2)) act.Emit(&record, sizeof(record), record.timestamp);
}

CUpti_ActivityMemoryPool3 PoolRecordLocked(const CUmemPoolHandle_st& pool, CUpti_ActivityMemoryPoolOperationType op,
                                           std::uint32_t correlation_id) {
  CUpti_ActivityMemoryPool3 r{};
  r.kind = CUPTI_ACTIVITY_KIND_MEMORY_POOL;
  r.memoryPoolOperationType = op;
  r.memoryPoolType = CUPTI_ACTIVITY_MEMORY_POOL_TYPE_LOCAL;
  r.correlationId = correlation_id;
  r.processId = ProcessId();
  r.deviceId = static_cast<std::uint32_t>(pool.device);
  r.address = pool.address;
  r.size = pool.used;
  r.releaseThreshold = pool.release_threshold;
  r.timestamp = NowNs();
  r.utilizedSize = pool.used;
  return r;
}

void EmitPoolRecord(const CUpti_ActivityMemoryPool3& record) {
  Activity& act = Activity::Get();
  if (act.KindEnabled(CUPTI_ACTIVITY_KIND_MEMORY_POOL)) act.Emit(&record, sizeof(record), record.timestamp);
}

CUmemPoolHandle_st* DefaultPoolLocked(int device) {
  Machine& m = Machine::Get();
  if (device < 0 || static_cast<std::size_t>(device) >= m.devices_.size()) return nullptr;
  if (m.default_pools_.size() < m.devices_.size()) m.default_pools_.resize(m.devices_.size(), nullptr);
  CUmemPoolHandle_st*& pool = m.default_pools_[static_cast<std::size_t>(device)];
  if (pool == nullptr) pool = NewPoolLocked(device, true);
  return pool;
}

CUmemPoolHandle_st* NewPoolLocked(int device, bool is_default) {
  Machine& m = Machine::Get();
  m.owned_pools_.push_back(std::make_unique<CUmemPoolHandle_st>());
  CUmemPoolHandle_st* pool = m.owned_pools_.back().get();
  pool->device = device;
  pool->is_default = is_default;
  pool->address = kPoolAddressBase + m.owned_pools_.size() * kPoolAddressStride;
  m.pools_.insert(pool);
  return pool;
}

CUresult Allocate(std::size_t bytes, MemoryKind kind, int device, void** out, const MemoryCall& call) {
  if (out == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *out = nullptr;
  if (bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  Machine& m = Machine::Get();
  CUpti_ActivityMemory4 record;
  {
    std::lock_guard lock(m.mu_);
    if (device < 0 || static_cast<std::size_t>(device) >= m.devices_.size()) return CUDA_ERROR_INVALID_DEVICE;
    std::uint32_t stream_id = CUPTI_INVALID_STREAM_ID;
    if (call.async) {
      CUstream_st* stream = CurrentContext() != nullptr ? m.ResolveStreamLocked(CurrentContext(), call.stream) : nullptr;
      if (stream == nullptr) return CUDA_ERROR_INVALID_HANDLE;
      stream_id = stream->id;
      if (call.pool == nullptr || m.pools_.count(call.pool) == 0) return CUDA_ERROR_INVALID_VALUE;
      if (call.pool->device != device) return CUDA_ERROR_INVALID_VALUE;
    }
    std::size_t in_use = 0;
    for (const auto& [base, a] : m.allocations_) {
      if (a.device == device && a.kind != MemoryKind::kPinned) in_use += a.size;
    }
    const std::size_t total = m.devices_[static_cast<std::size_t>(device)].config.total_global_mem;
    if (kind != MemoryKind::kPinned && bytes > total - std::min(in_use, total)) return CUDA_ERROR_OUT_OF_MEMORY;
    // Real host memory backs every allocation, so copies move real bytes.
    void* p = HostBlocks::Get().Take(bytes);
    if (p == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    Allocation& a = m.allocations_[address] = Allocation{bytes, kind, device, p, call.async ? call.pool : nullptr};
    if (a.pool != nullptr) a.pool->used += bytes;
    record = MemoryRecordLocked(a, address, true, call, stream_id);
    *out = p;
  }
  EmitMemoryRecord(record);
  return CUDA_SUCCESS;
}

CUresult Release(void* p, bool host, const MemoryCall& call) {
  if (p == nullptr) return CUDA_SUCCESS;
  Machine& m = Machine::Get();
  CUpti_ActivityMemory4 record;
  {
    std::lock_guard lock(m.mu_);
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    auto it = m.allocations_.find(address);
    if (it == m.allocations_.end()) return CUDA_ERROR_INVALID_VALUE;
    const Allocation& a = it->second;
    if ((a.kind == MemoryKind::kPinned) != host || a.mapped) return CUDA_ERROR_INVALID_VALUE;
    std::uint32_t stream_id = CUPTI_INVALID_STREAM_ID;
    if (call.async) {
      if (a.kind == MemoryKind::kPinned) return CUDA_ERROR_INVALID_VALUE;
      CUstream_st* stream = CurrentContext() != nullptr ? m.ResolveStreamLocked(CurrentContext(), call.stream) : nullptr;
      if (stream == nullptr) return CUDA_ERROR_INVALID_HANDLE;
      stream_id = stream->id;
    }
    if (a.pool != nullptr) a.pool->used -= a.size;
    record = MemoryRecordLocked(a, address, false, call, stream_id);
    HostBlocks::Get().Give(a.base);
    m.allocations_.erase(it);
  }
  EmitMemoryRecord(record);
  return CUDA_SUCCESS;
}

CUresult CopyLinear(void* dst, const void* src, std::size_t bytes, Side dst_side, Side src_side, CUstream stream,
                    bool async, std::uint32_t correlation_id) {
  CopyOp op;
  op.bytes = bytes;
  op.async = async;
  op.stream = stream;
  op.ctx = CurrentContext();
  if (op.ctx == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  if (dst == nullptr || src == nullptr) return CUDA_ERROR_INVALID_VALUE;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    PointerInfo d = m.LookupLocked(dst, bytes), s = m.LookupLocked(src, bytes);
    if (d.device == -2 || s.device == -2) return CUDA_ERROR_INVALID_VALUE;
    auto fits = [](Side side, MemoryKind k) {
      return side == Side::kAny || (side == Side::kHost ? IsHostKind(k) || k == MemoryKind::kManaged : IsDeviceKind(k));
    };
    if (!fits(dst_side, d.kind) || !fits(src_side, s.kind)) return CUDA_ERROR_INVALID_VALUE;
    op.src_kind = s.kind;
    op.dst_kind = d.kind;
    const bool dd = IsDeviceKind(d.kind), sd = IsDeviceKind(s.kind);
    op.kind = sd ? (dd ? CopyKind::kDtoD : CopyKind::kDtoH) : (dd ? CopyKind::kHtoD : CopyKind::kHtoH);
    if (dd && sd && d.device != s.device) {
      op.kind = CopyKind::kPtoP;
      op.src_ctx = m.PrimaryContextLocked(s.device);
      op.dst_ctx = m.PrimaryContextLocked(d.device);
    }
  }
  std::memmove(dst, src, bytes);
  return RecordCopy(op, correlation_id);
}

CUresult CopyPeer(void* dst, CUctx_st* dst_ctx, const void* src, CUctx_st* src_ctx, std::size_t bytes,
                  CUstream stream, bool async, std::uint32_t correlation_id) {
  CopyOp op;
  op.kind = CopyKind::kPtoP;
  op.bytes = bytes;
  op.async = async;
  op.stream = stream;
  op.src_ctx = src_ctx;
  op.dst_ctx = dst_ctx;
  // The copy runs on the caller's stream, which belongs to the current context.
  op.ctx = CurrentContext() != nullptr ? CurrentContext() : src_ctx;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    if (m.contexts_.count(dst_ctx) == 0 || m.contexts_.count(src_ctx) == 0) return CUDA_ERROR_INVALID_CONTEXT;
    PointerInfo d = m.LookupLocked(dst, bytes), s = m.LookupLocked(src, bytes);
    if (d.allocation == nullptr || s.allocation == nullptr || !IsDeviceKind(d.kind) || !IsDeviceKind(s.kind)) {
      return CUDA_ERROR_INVALID_VALUE;
    }
    op.src_kind = s.kind;
    op.dst_kind = d.kind;
    if (d.device == s.device) op.kind = CopyKind::kDtoD;
  }
  std::memmove(dst, src, bytes);
  return RecordCopy(op, correlation_id);
}

CUresult CopyArray(CUarray dst_array, std::size_t dst_offset, void* dst, CUarray src_array, std::size_t src_offset,
                   const void* src, std::size_t bytes, std::uint32_t correlation_id) {
  CopyOp op;
  op.bytes = bytes;
  op.ctx = CurrentContext();
  if (op.ctx == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  std::uint8_t* to = nullptr;
  const std::uint8_t* from = nullptr;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    auto side = [&](CUarray a, std::size_t off, const void* p, MemoryKind& kind, bool& device) -> std::uint8_t* {
      if (a != nullptr) {
        if (m.arrays_.count(a) == 0 || off > a->bytes.size() || bytes > a->bytes.size() - off) return nullptr;
        kind = MemoryKind::kArray;
        device = true;
        return a->bytes.data() + off;
      }
      if (p == nullptr) return nullptr;
      PointerInfo info = m.LookupLocked(p, bytes);
      if (info.device == -2) return nullptr;
      kind = info.kind;
      device = IsDeviceKind(info.kind);
      return static_cast<std::uint8_t*>(const_cast<void*>(p));
    };
    bool dst_dev = false, src_dev = false;
    to = side(dst_array, dst_offset, dst, op.dst_kind, dst_dev);
    from = side(src_array, src_offset, src, op.src_kind, src_dev);
    if (to == nullptr || from == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (dst_array != nullptr && src_array != nullptr) {
      op.kind = CopyKind::kAtoA;
    } else if (dst_array != nullptr) {
      op.kind = src_dev ? CopyKind::kDtoA : CopyKind::kHtoA;
    } else {
      op.kind = dst_dev ? CopyKind::kAtoD : CopyKind::kAtoH;
    }
  }
  std::memmove(to, from, bytes);
  return RecordCopy(op, correlation_id);
}

CUresult SetLinear(void* dst, std::uint32_t value, std::size_t element_bytes, std::size_t count, CUstream stream,
                   bool async, std::uint32_t correlation_id) {
  SetOp op;
  op.bytes = element_bytes * count;
  op.value = value;
  op.async = async;
  op.stream = stream;
  op.ctx = CurrentContext();
  if (op.ctx == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    PointerInfo d = m.LookupLocked(dst, op.bytes);
    if (d.allocation == nullptr || !IsDeviceKind(d.kind)) return CUDA_ERROR_INVALID_VALUE;
    op.kind = d.kind;
  }
  auto* p = static_cast<std::uint8_t*>(dst);
  if (element_bytes == 1) {
    std::memset(p, static_cast<int>(value & 0xFFu), count);
  } else {
    for (std::size_t i = 0; i < count; ++i) std::memcpy(p + i * element_bytes, &value, element_bytes);
  }
  return RecordSet(op, correlation_id);
}

}  // namespace kovra::sim
