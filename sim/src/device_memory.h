// Allocations and byte movement shared by the runtime and driver entry points.
#pragma once

#include <cstddef>

#include <cuda.h>

#include "state.h"
#include "work.h"

namespace kovra::sim {

CUresult Allocate(std::size_t bytes, MemoryKind kind, int device, void** out);
// Frees an allocation of one of the given kinds; a null pointer is a no-op.
CUresult Release(void* p, bool host);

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
