// Allocations and byte movement shared by the runtime and driver entry points.
#pragma once

#include <cstddef>

#include <cuda.h>
#include <cupti.h>

#include "state.h"
#include "work.h"

namespace kovra::sim {

// What an allocation or free call adds to its memory activity record.
struct MemoryCall {
  std::uint32_t correlation_id = 0;
  // Stream-ordered calls: the stream as the caller passed it (null: the
  // context's default stream), and the pool the allocation comes from.
  bool async = false;
  CUstream stream = nullptr;
  CUmemPoolHandle_st* pool = nullptr;
};

// Allocates and, when kind 49 (memory) is enabled, writes its allocation record.
CUresult Allocate(std::size_t bytes, MemoryKind kind, int device, void** out, const MemoryCall& call = {});
// Frees an allocation of one of the given kinds (host: pinned) and writes its
// release record; a null pointer is a no-op. An address that is not the start
// of a live allocation is CUDA_ERROR_INVALID_VALUE, as is a mapping of
// reserved address space (only cuMemUnmap ends those).
CUresult Release(void* p, bool host, const MemoryCall& call = {});

// The record of an allocation or release of `a` at `address`; requires
// Machine::mu_ held. The caller emits it once the lock is released.
CUpti_ActivityMemory4 MemoryRecordLocked(const Allocation& a, std::uintptr_t address, bool allocation,
                                         const MemoryCall& call, std::uint32_t stream_id);
// Emits a memory record when its kind is enabled.
void EmitMemoryRecord(const CUpti_ActivityMemory4& record);

// The record of a pool's creation or destruction; requires Machine::mu_ held.
CUpti_ActivityMemoryPool3 PoolRecordLocked(const CUmemPoolHandle_st& pool, CUpti_ActivityMemoryPoolOperationType op,
                                           std::uint32_t correlation_id);
// Emits a pool record when kind 50 (memory pool) is enabled.
void EmitPoolRecord(const CUpti_ActivityMemoryPool3& record);

// The pool of a device's stream-ordered allocations, made on first use; null
// for an invalid device. Requires Machine::mu_ held.
CUmemPoolHandle_st* DefaultPoolLocked(int device);
// A new live pool on a valid device. Requires Machine::mu_ held.
CUmemPoolHandle_st* NewPoolLocked(int device, bool is_default);

enum class Side { kHost, kDevice, kAny };
// Copies between linear memory. `src_side`/`dst_side` are what the entry point
// promises (host or device pointer); the memory kinds come from the pointers.
CUresult CopyLinear(void* dst, const void* src, std::size_t bytes, Side dst_side, Side src_side, CUstream stream,
                    bool async, std::uint32_t correlation_id);
// Copies involving arrays (a null array means that side is linear memory).
CUresult CopyArray(CUarray dst_array, std::size_t dst_offset, void* dst, CUarray src_array, std::size_t src_offset,
                   const void* src, std::size_t bytes, std::uint32_t correlation_id);
CUresult CopyPeer(void* dst, CUctx_st* dst_ctx, const void* src, CUctx_st* src_ctx, std::size_t bytes,
                  CUstream stream, bool async, std::uint32_t correlation_id);
CUresult SetLinear(void* dst, std::uint32_t value, std::size_t element_bytes, std::size_t count, CUstream stream,
                   bool async, std::uint32_t correlation_id);

}  // namespace kovra::sim
