#include "device_memory.h"

#include <cstdlib>
#include <cstring>

namespace kovra::sim {
namespace {

bool IsDeviceKind(MemoryKind k) { return k == MemoryKind::kDevice || k == MemoryKind::kManaged; }
bool IsHostKind(MemoryKind k) { return k == MemoryKind::kPageable || k == MemoryKind::kPinned; }

}  // namespace

CUresult Allocate(std::size_t bytes, MemoryKind kind, int device, void** out) {
  if (out == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *out = nullptr;
  if (bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (device < 0 || static_cast<std::size_t>(device) >= m.devices_.size()) return CUDA_ERROR_INVALID_DEVICE;
  std::size_t in_use = 0;
  for (const auto& [base, a] : m.allocations_) {
    if (a.device == device && a.kind != MemoryKind::kPinned) in_use += a.size;
  }
  if (kind != MemoryKind::kPinned && bytes > m.devices_[static_cast<std::size_t>(device)].config.total_global_mem - std::min(in_use, m.devices_[static_cast<std::size_t>(device)].config.total_global_mem)) {
    return CUDA_ERROR_OUT_OF_MEMORY;
  }
  // Real host memory backs every allocation, so copies move real bytes.
  // Aligned operator new rather than aligned_alloc, which not every C
  // runtime has (Windows'); FreeDeviceBacking releases it.
  void* p = ::operator new((bytes + 255) / 256 * 256, kDeviceAlignment, std::nothrow);
  if (p == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  m.allocations_[reinterpret_cast<std::uintptr_t>(p)] = Allocation{bytes, kind, device, p};
  *out = p;
  return CUDA_SUCCESS;
}

CUresult Release(void* p, bool host) {
  if (p == nullptr) return CUDA_SUCCESS;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  auto it = m.allocations_.find(reinterpret_cast<std::uintptr_t>(p));
  if (it == m.allocations_.end()) return CUDA_ERROR_INVALID_VALUE;
  if ((it->second.kind == MemoryKind::kPinned) != host) return CUDA_ERROR_INVALID_VALUE;
  FreeDeviceBacking(it->second.base);
  m.allocations_.erase(it);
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
