#include "monitor/memory_handler.h"

#include <cupti.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "logging/gpu_records.h"
#include "monitor/activity_record.h"
#include "monitor/api_context.h"
#include "monitor/clock_map.h"
#include "monitor/cupti_backend.h"
#include "monitor/event_ring.h"
#include "profiling/call_stack.h"

namespace kovra::monitor {
namespace {

#define RT(name) CUPTI_RUNTIME_TRACE_CBID_##name
#define DRV(name) CUPTI_DRIVER_TRACE_CBID_##name

template <std::size_t N>
constexpr std::array<bool, N> IdSet(std::initializer_list<std::uint32_t> ids) {
  std::array<bool, N> set{};
  for (std::uint32_t id : ids) set[id] = true;
  return set;
}

// The calls CUPTI writes a memory record for, by name from the toolkit's
// callback-id headers. Array allocations and the physical side of virtual
// memory (cuMemCreate, cuMemRelease, address reservations) make no record:
// a mapping is what a kernel can reach, so cuMemMap is the allocation.
constexpr auto kRuntimeMemoryCalls = IdSet<CUPTI_RUNTIME_TRACE_CBID_SIZE>({
    RT(cudaMalloc_v3020), RT(cudaMallocPitch_v3020), RT(cudaFree_v3020), RT(cudaMallocHost_v3020),
    RT(cudaFreeHost_v3020), RT(cudaHostAlloc_v3020), RT(cudaMalloc3D_v3020), RT(cudaMallocManaged_v6000),
    RT(cudaMallocAsync_v11020), RT(cudaMallocAsync_ptsz_v11020), RT(cudaFreeAsync_v11020),
    RT(cudaFreeAsync_ptsz_v11020), RT(cudaMallocFromPoolAsync_v11020), RT(cudaMallocFromPoolAsync_ptsz_v11020),
});
constexpr auto kDriverMemoryCalls = IdSet<CUPTI_DRIVER_TRACE_CBID_SIZE>({
    DRV(cuMemAlloc), DRV(cuMemAllocPitch), DRV(cuMemFree), DRV(cuMemAllocHost), DRV(cuMemFreeHost),
    DRV(cuMemHostAlloc), DRV(cuMemAlloc_v2), DRV(cuMemAllocPitch_v2), DRV(cuMemFree_v2), DRV(cuMemHostAlloc_v2),
    DRV(cuMemAllocHost_v2), DRV(cuMemAllocManaged), DRV(cuMemMap), DRV(cuMemUnmap), DRV(cuMemAllocAsync),
    DRV(cuMemAllocAsync_ptsz), DRV(cuMemFreeAsync), DRV(cuMemFreeAsync_ptsz), DRV(cuMemAllocFromPoolAsync),
    DRV(cuMemAllocFromPoolAsync_ptsz),
});

#undef RT
#undef DRV

// A free of a null pointer succeeds and frees nothing, so it has no record to
// wait for: its entry would expire as a loss that was none.
bool FreesNothing(std::uint32_t domain, std::uint32_t callback_id, const void* params) {
  if (params == nullptr) return false;
  if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
    switch (callback_id) {
      case CUPTI_RUNTIME_TRACE_CBID_cudaFree_v3020:
        return static_cast<const cudaFree_v3020_params*>(params)->devPtr == nullptr;
      case CUPTI_RUNTIME_TRACE_CBID_cudaFreeHost_v3020:
        return static_cast<const cudaFreeHost_v3020_params*>(params)->ptr == nullptr;
      default: return false;
    }
  }
  switch (callback_id) {
    case CUPTI_DRIVER_TRACE_CBID_cuMemFree_v2: return static_cast<const cuMemFree_v2_params*>(params)->dptr == 0;
    case CUPTI_DRIVER_TRACE_CBID_cuMemFreeHost: return static_cast<const cuMemFreeHost_params*>(params)->p == nullptr;
    default: return false;
  }
}

const char* PoolName(std::uint32_t pool_type) {
  switch (pool_type) {
    case CUPTI_ACTIVITY_MEMORY_POOL_TYPE_LOCAL: return "local";
    case CUPTI_ACTIVITY_MEMORY_POOL_TYPE_IMPORTED: return "imported";
    default: return "";
  }
}

// The API name is the last part of the scope path the API side wrote
// ("train|step|cudaMalloc"): the path holds it, so the pending entry need not.
std::string_view ApiName(const char* user_scope) {
  const std::string_view path(user_scope);
  const std::size_t bar = path.rfind('|');
  return bar == std::string_view::npos ? path : path.substr(bar + 1);
}

}  // namespace

bool IsMemoryCall(std::uint32_t domain, std::uint32_t callback_id) {
  if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
    return callback_id < kRuntimeMemoryCalls.size() && kRuntimeMemoryCalls[callback_id];
  }
  if (domain == CUPTI_CB_DOMAIN_DRIVER_API) {
    return callback_id < kDriverMemoryCalls.size() && kDriverMemoryCalls[callback_id];
  }
  return false;
}

bool MemoryHandler::IsHandled(std::uint32_t domain, std::uint32_t callback_id) const {
  return IsMemoryCall(domain, callback_id);
}

std::vector<std::uint32_t> MemoryHandler::GetDomains() const {
  return {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_CB_DOMAIN_DRIVER_API};
}

std::vector<std::uint32_t> MemoryHandler::GetActivityKinds() const { return {CUPTI_ACTIVITY_KIND_MEMORY2}; }

void MemoryHandler::HandleCallback(std::uint32_t domain, std::uint32_t callback_id, const void* raw) {
  if (!backend_->active()) return;
  const auto* data = static_cast<const CUpti_CallbackData*>(raw);
  if (FreesNothing(domain, callback_id, data->functionParams)) return;
  if (data->callbackSite == CUPTI_API_EXIT) {
    // A failed call allocated or freed nothing: its entry goes at once.
    backend_->RecordApiExit(data->correlationId, ApiClockNs(), CallFailed(data));
    return;
  }
  if (data->callbackSite != CUPTI_API_ENTER) return;
  LaunchMetadata m;
  FillApiSide(m, data->functionName != nullptr ? data->functionName : "memory",
              backend_->options().enable_stack_trace);
  backend_->RecordApiEntry(data->correlationId, m, /*keep_details=*/false);
}

bool MemoryHandler::HandleActivity(const void* raw, const ClockMap& clock) {
  const auto* base = static_cast<const CUpti_Activity*>(raw);
  if (base->kind != CUPTI_ACTIVITY_KIND_MEMORY2) return false;
  const auto& m = *static_cast<const CUpti_ActivityMemory4*>(raw);
  ActivityRecord a;
  a.kind = RecordKind::Memory;
  a.device_id = m.deviceId;
  a.stream_id = m.isAsync != 0 && m.streamId != CUPTI_INVALID_STREAM_ID ? m.streamId : 0;
  a.corr_id = m.correlationId;
  a.bytes = m.bytes;
  a.address = m.address;
  a.memory_op = static_cast<std::uint32_t>(m.memoryOperationType);
  a.memory_kind = static_cast<std::uint32_t>(m.memoryKind);
  a.pool_type = static_cast<std::uint32_t>(m.memoryPoolConfig.memoryPoolType);
  a.start_ns = clock.ToHostNs(m.timestamp);
  backend_->TakePending(a.corr_id, [&a](const LaunchMetadata& e) { CopyApiSide(a, e); });
  GlobalEventRing().Push(a);
  return true;
}

void FillMemoryEvent(MemoryEvent& e, const ActivityRecord& r) {
  e.ts_ns = r.start_ns;
  switch (r.memory_op) {
    case CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION: e.op = "alloc"; break;
    case CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE: e.op = "free"; break;
    default: e.op = std::to_string(r.memory_op); break;
  }
  e.address = r.address;
  e.bytes = r.bytes;
  e.memory_kind = MemoryEventKindName(r.memory_kind);
  e.device_id = r.device_id;
  e.stream_id = static_cast<std::uint32_t>(r.stream_id);
  e.pool = PoolName(r.pool_type);
  e.api_name = ApiName(r.user_scope);
  e.user_scope = r.user_scope;
  e.scope_depth = r.scope_depth;
  if (r.stack_hash == 0) {
    e.stack_trace.clear();
  } else {
    e.stack_trace.assign(CallStackRegistry::Instance().LookupView(r.stack_hash));
  }
  e.corr_id = r.corr_id;
}

}  // namespace kovra::monitor
