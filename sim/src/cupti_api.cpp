// CUPTI entry points of the callback and activity interfaces.
#include <cupti.h>

#include <cstring>

#include "activity.h"
#include "callbacks.h"
#include "cupti_entry.h"
#include "profiling.h"
#include "state.h"
#include "result_names.h"

using kovra::sim::Activity;
using kovra::sim::Callbacks;
using kovra::sim::Machine;

using kovra::sim::Injected;

CUptiResult CUPTIAPI cuptiGetResultString(CUptiResult result, const char** str) {
  if (auto injected = Injected("cuptiGetResultString")) return static_cast<CUptiResult>(*injected);
  if (str == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  const char* name = kovra::sim::CuptiResultName(result);
  if (name == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  *str = name;
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiGetTimestamp(uint64_t* timestamp) {
  if (auto injected = Injected("cuptiGetTimestamp")) return static_cast<CUptiResult>(*injected);
  if (timestamp == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  *timestamp = kovra::sim::NowNs();
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiSubscribe(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback,
                                    void* userdata) {
  KOVRA_CUPTI_ENTRY("cuptiSubscribe");
  return Callbacks::Get().Subscribe(subscriber, callback, userdata);
}

CUptiResult CUPTIAPI cuptiUnsubscribe(CUpti_SubscriberHandle subscriber) {
  KOVRA_CUPTI_ENTRY("cuptiUnsubscribe");
  return Callbacks::Get().Unsubscribe(subscriber);
}

CUptiResult CUPTIAPI cuptiEnableCallback(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                         CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
  KOVRA_CUPTI_ENTRY("cuptiEnableCallback");
  return Callbacks::Get().EnableCallback(enable, subscriber, domain, cbid);
}

CUptiResult CUPTIAPI cuptiEnableDomain(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                       CUpti_CallbackDomain domain) {
  KOVRA_CUPTI_ENTRY("cuptiEnableDomain");
  return Callbacks::Get().EnableDomain(enable, subscriber, domain);
}

CUptiResult CUPTIAPI cuptiEnableAllDomains(uint32_t enable, CUpti_SubscriberHandle subscriber) {
  KOVRA_CUPTI_ENTRY("cuptiEnableAllDomains");
  for (CUpti_CallbackDomain d : {CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_CB_DOMAIN_RESOURCE,
                                 CUPTI_CB_DOMAIN_SYNCHRONIZE}) {
    CUptiResult r = Callbacks::Get().EnableDomain(enable, subscriber, d);
    if (r != CUPTI_SUCCESS) return r;
  }
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiGetCallbackState(uint32_t* enable, CUpti_SubscriberHandle subscriber,
                                           CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
  KOVRA_CUPTI_ENTRY("cuptiGetCallbackState");
  return Callbacks::Get().GetState(enable, subscriber, domain, cbid);
}

CUptiResult CUPTIAPI cuptiActivityRegisterCallbacks(CUpti_BuffersCallbackRequestFunc funcBufferRequested,
                                                    CUpti_BuffersCallbackCompleteFunc funcBufferCompleted) {
  KOVRA_CUPTI_ENTRY("cuptiActivityRegisterCallbacks");
  return Activity::Get().Register(funcBufferRequested, funcBufferCompleted);
}

CUptiResult CUPTIAPI cuptiActivityEnable(CUpti_ActivityKind kind) {
  KOVRA_CUPTI_ENTRY("cuptiActivityEnable");
  return Activity::Get().Enable(kind);
}

CUptiResult CUPTIAPI cuptiActivityDisable(CUpti_ActivityKind kind) {
  KOVRA_CUPTI_ENTRY("cuptiActivityDisable");
  return Activity::Get().Disable(kind);
}

CUptiResult CUPTIAPI cuptiActivityFlushAll(uint32_t flag) {
  KOVRA_CUPTI_ENTRY("cuptiActivityFlushAll");
  return Activity::Get().FlushAll(flag);
}

CUptiResult CUPTIAPI cuptiActivityFlush(CUcontext, uint32_t, uint32_t flag) {
  KOVRA_CUPTI_ENTRY("cuptiActivityFlush");
  return Activity::Get().FlushAll(flag);
}

CUptiResult CUPTIAPI cuptiActivityGetNextRecord(uint8_t* buffer, size_t validBufferSizeBytes,
                                                CUpti_Activity** record) {
  if (auto injected = Injected("cuptiActivityGetNextRecord")) return static_cast<CUptiResult>(*injected);
  if (buffer == nullptr || record == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  // Records start at the buffer's first 8-byte boundary and follow each other
  // back to back; each kind has its fixed size.
  const auto base = reinterpret_cast<std::uintptr_t>(buffer);
  std::size_t offset = static_cast<std::size_t>(((base + 7) & ~std::uintptr_t{7}) - base);
  if (*record != nullptr) {
    const auto prev = reinterpret_cast<std::uintptr_t>(*record);
    std::size_t prev_size = Activity::RecordSize(static_cast<std::uint32_t>((*record)->kind));
    if (prev < base || prev_size == 0) return CUPTI_ERROR_INVALID_KIND;
    offset = static_cast<std::size_t>(prev - base) + prev_size;
  }
  if (offset >= validBufferSizeBytes) return CUPTI_ERROR_MAX_LIMIT_REACHED;
  // The kind is read as a plain number: a damaged buffer can hold any value,
  // and one outside the enumeration must not be loaded as one.
  std::uint32_t kind = 0;
  static_assert(sizeof(kind) == sizeof(CUpti_ActivityKind));
  if (validBufferSizeBytes - offset < sizeof(kind)) return CUPTI_ERROR_INVALID_KIND;
  std::memcpy(&kind, buffer + offset, sizeof(kind));
  const std::size_t size = Activity::RecordSize(kind);
  if (size == 0 || validBufferSizeBytes - offset < size) return CUPTI_ERROR_INVALID_KIND;
  *record = reinterpret_cast<CUpti_Activity*>(buffer + offset);
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiActivityGetNumDroppedRecords(CUcontext, uint32_t, size_t* dropped) {
  KOVRA_CUPTI_ENTRY("cuptiActivityGetNumDroppedRecords");
  if (dropped == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  // Read and reset, per queue; all buffers are global, so there is one queue.
  *dropped = static_cast<size_t>(Activity::Get().TakeDropped());
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiGetDeviceId(CUcontext context, uint32_t* deviceId) {
  KOVRA_CUPTI_ENTRY("cuptiGetDeviceId");
  if (deviceId == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  if (context == nullptr) context = kovra::sim::CurrentContext();
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (context == nullptr || m.contexts_.count(context) == 0) return CUPTI_ERROR_INVALID_CONTEXT;
  *deviceId = static_cast<uint32_t>(context->device);
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiGetContextId(CUcontext context, uint32_t* contextId) {
  KOVRA_CUPTI_ENTRY("cuptiGetContextId");
  if (contextId == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (context == nullptr || m.contexts_.count(context) == 0) return CUPTI_ERROR_INVALID_CONTEXT;
  *contextId = context->uid;
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiFinalize(void) {
  KOVRA_CUPTI_ENTRY("cuptiFinalize");
  Activity::Get().Reset();
  Callbacks::Get().Reset();
  kovra::sim::ResetProfiling();
  return CUPTI_SUCCESS;
}
