// Device work shared by the runtime and driver entry points: kernels, copies
// and sets are validated, placed on their stream's timeline and turned into
// activity records of the enabled kinds.
#pragma once

#include <cstdint>

#include <cuda.h>
#include <cupti.h>

#include <vector>

#include "state.h"

namespace kovra::sim {

struct CopyOp {
  CopyKind kind = CopyKind::kHtoD;
  MemoryKind src_kind = MemoryKind::kPageable;
  MemoryKind dst_kind = MemoryKind::kDevice;
  std::size_t bytes = 0;
  CUctx_st* ctx = nullptr;
  CUstream stream = nullptr;  // as the caller passed it
  bool async = false;
  CUctx_st* src_ctx = nullptr;  // peer copies
  CUctx_st* dst_ctx = nullptr;
};

// Schedules a copy whose bytes were already moved; blocks the host until the
// device is done when the copy is synchronous. Returns a CUresult.
CUresult RecordCopy(const CopyOp& op, std::uint32_t correlation_id);

struct SetOp {
  MemoryKind kind = MemoryKind::kDevice;
  std::size_t bytes = 0;
  std::uint32_t value = 0;
  CUctx_st* ctx = nullptr;
  CUstream stream = nullptr;
  bool async = false;
};
CUresult RecordSet(const SetOp& op, std::uint32_t correlation_id);

// Blocks until the device timeline reaches `end_ns`.
void WaitForDevice(std::uint64_t end_ns);

// Called with Machine::mu_ held for every kernel that runs: feeds PC sampling
// and SASS metrics of its context, and returns the legacy PC sampling activity
// records to write (when that kind is enabled).
std::vector<CUpti_ActivityPCSampling3> ProfileKernelLocked(CUctx_st* ctx, CUfunc_st* function, const KernelRun& run, std::uint32_t correlation_id,
                         std::uint64_t duration_ns);

}  // namespace kovra::sim
