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

namespace kovra::sim {
CUptiResult& LastCuptiError() {
  thread_local CUptiResult last = CUPTI_SUCCESS;
  return last;
}
}  // namespace kovra::sim

CUptiResult CUPTIAPI cuptiGetResultString(CUptiResult result, const char** str) {
  if (auto injected = Injected("cuptiGetResultString")) return kovra::sim::Track(static_cast<CUptiResult>(*injected));
  if (str == nullptr) return kovra::sim::Track(CUPTI_ERROR_INVALID_PARAMETER);
  const char* name = kovra::sim::CuptiResultName(result);
  if (name == nullptr) return kovra::sim::Track(CUPTI_ERROR_INVALID_PARAMETER);
  *str = name;
  return kovra::sim::Track(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiGetTimestamp(uint64_t* timestamp) {
  if (auto injected = Injected("cuptiGetTimestamp")) return kovra::sim::Track(static_cast<CUptiResult>(*injected));
  if (timestamp == nullptr) return kovra::sim::Track(CUPTI_ERROR_INVALID_PARAMETER);
  *timestamp = kovra::sim::NowNs();
  return kovra::sim::Track(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiSubscribe(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback,
                                    void* userdata) {
  KOVRA_CUPTI_ENTRY("cuptiSubscribe");
  return kovra::sim::Track(Callbacks::Get().Subscribe(subscriber, callback, userdata));
}

CUptiResult CUPTIAPI cuptiSubscribe_v2(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback,
                                       void* userdata, CUpti_SubscriberParams* params) {
  KOVRA_CUPTI_ENTRY("cuptiSubscribe_v2");
  if (params == nullptr) return kovra::sim::Track(Callbacks::Get().Subscribe(subscriber, callback, userdata));
  if (params->structSize == 0) return kovra::sim::Track(CUPTI_ERROR_INVALID_PARAMETER);
  return kovra::sim::Track(Callbacks::Get().Subscribe(subscriber, callback, userdata, params->subscriberName,
                                                      params->oldSubscriberName, params->oldSubscriberSize));
}

CUptiResult CUPTIAPI cuptiUnsubscribe(CUpti_SubscriberHandle subscriber) {
  KOVRA_CUPTI_ENTRY("cuptiUnsubscribe");
  return kovra::sim::Track(Callbacks::Get().Unsubscribe(subscriber));
}

CUptiResult CUPTIAPI cuptiEnableCallback(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                         CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
  KOVRA_CUPTI_ENTRY("cuptiEnableCallback");
  return kovra::sim::Track(Callbacks::Get().EnableCallback(enable, subscriber, domain, cbid));
}

CUptiResult CUPTIAPI cuptiEnableDomain(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                       CUpti_CallbackDomain domain) {
  KOVRA_CUPTI_ENTRY("cuptiEnableDomain");
  return kovra::sim::Track(Callbacks::Get().EnableDomain(enable, subscriber, domain));
}

CUptiResult CUPTIAPI cuptiEnableAllDomains(uint32_t enable, CUpti_SubscriberHandle subscriber) {
  KOVRA_CUPTI_ENTRY("cuptiEnableAllDomains");
  for (CUpti_CallbackDomain d : {CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_CB_DOMAIN_RESOURCE,
                                 CUPTI_CB_DOMAIN_SYNCHRONIZE}) {
    CUptiResult r = Callbacks::Get().EnableDomain(enable, subscriber, d);
    if (r != CUPTI_SUCCESS) return kovra::sim::Track(r);
  }
  return kovra::sim::Track(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiGetCallbackState(uint32_t* enable, CUpti_SubscriberHandle subscriber,
                                           CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
  KOVRA_CUPTI_ENTRY("cuptiGetCallbackState");
  return kovra::sim::Track(Callbacks::Get().GetState(enable, subscriber, domain, cbid));
}

CUptiResult CUPTIAPI cuptiActivityRegisterCallbacks(CUpti_BuffersCallbackRequestFunc funcBufferRequested,
                                                    CUpti_BuffersCallbackCompleteFunc funcBufferCompleted) {
  KOVRA_CUPTI_ENTRY("cuptiActivityRegisterCallbacks");
  return kovra::sim::Track(Activity::Get().Register(funcBufferRequested, funcBufferCompleted));
}

CUptiResult CUPTIAPI cuptiActivityEnable(CUpti_ActivityKind kind) {
  KOVRA_CUPTI_ENTRY("cuptiActivityEnable");
  const CUptiResult r = Activity::Get().Enable(kind);
  // Contexts made before the kind was enabled get their record now.
  if (r == CUPTI_SUCCESS && kind == CUPTI_ACTIVITY_KIND_CONTEXT) kovra::sim::EmitContextRecords();
  return kovra::sim::Track(r);
}

CUptiResult CUPTIAPI cuptiActivityDisable(CUpti_ActivityKind kind) {
  KOVRA_CUPTI_ENTRY("cuptiActivityDisable");
  return kovra::sim::Track(Activity::Get().Disable(kind));
}

CUptiResult CUPTIAPI cuptiActivityFlushAll(uint32_t flag) {
  KOVRA_CUPTI_ENTRY("cuptiActivityFlushAll");
  return kovra::sim::Track(Activity::Get().FlushAll(flag));
}

CUptiResult CUPTIAPI cuptiActivityFlush(CUcontext, uint32_t, uint32_t flag) {
  KOVRA_CUPTI_ENTRY("cuptiActivityFlush");
  return kovra::sim::Track(Activity::Get().FlushAll(flag));
}

CUptiResult CUPTIAPI cuptiActivityGetNextRecord(uint8_t* buffer, size_t validBufferSizeBytes,
                                                CUpti_Activity** record) {
  if (auto injected = Injected("cuptiActivityGetNextRecord")) return kovra::sim::Track(static_cast<CUptiResult>(*injected));
  if (buffer == nullptr || record == nullptr) return kovra::sim::Track(CUPTI_ERROR_INVALID_PARAMETER);
  // Records start at the buffer's first 8-byte boundary and follow each other
  // back to back; each kind has its fixed size.
  const auto base = reinterpret_cast<std::uintptr_t>(buffer);
  std::size_t offset = static_cast<std::size_t>(((base + 7) & ~std::uintptr_t{7}) - base);
  if (*record != nullptr) {
    const auto prev = reinterpret_cast<std::uintptr_t>(*record);
    std::size_t prev_size = Activity::RecordSize(static_cast<std::uint32_t>((*record)->kind));
    if (prev < base || prev_size == 0) return kovra::sim::Track(CUPTI_ERROR_INVALID_KIND);
    offset = static_cast<std::size_t>(prev - base) + prev_size;
  }
  if (offset >= validBufferSizeBytes) return CUPTI_ERROR_MAX_LIMIT_REACHED;  // the end of a buffer, not an error
  // The kind is read as a plain number: a damaged buffer can hold any value,
  // and one outside the enumeration must not be loaded as one.
  std::uint32_t kind = 0;
  static_assert(sizeof(kind) == sizeof(CUpti_ActivityKind));
  if (validBufferSizeBytes - offset < sizeof(kind)) return kovra::sim::Track(CUPTI_ERROR_INVALID_KIND);
  std::memcpy(&kind, buffer + offset, sizeof(kind));
  const std::size_t size = Activity::RecordSize(kind);
  if (size == 0 || validBufferSizeBytes - offset < size) return kovra::sim::Track(CUPTI_ERROR_INVALID_KIND);
  *record = reinterpret_cast<CUpti_Activity*>(buffer + offset);
  return kovra::sim::Track(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiActivityGetNumDroppedRecords(CUcontext, uint32_t, size_t* dropped) {
  KOVRA_CUPTI_ENTRY("cuptiActivityGetNumDroppedRecords");
  if (dropped == nullptr) return kovra::sim::Track(CUPTI_ERROR_INVALID_PARAMETER);
  // Read and reset, per queue; all buffers are global, so there is one queue.
  *dropped = static_cast<size_t>(Activity::Get().TakeDropped());
  return kovra::sim::Track(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiGetDeviceId(CUcontext context, uint32_t* deviceId) {
  KOVRA_CUPTI_ENTRY("cuptiGetDeviceId");
  if (deviceId == nullptr) return kovra::sim::Track(CUPTI_ERROR_INVALID_PARAMETER);
  if (context == nullptr) context = kovra::sim::CurrentContext();
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (context == nullptr || m.contexts_.count(context) == 0) return kovra::sim::Track(CUPTI_ERROR_INVALID_CONTEXT);
  *deviceId = static_cast<uint32_t>(context->device);
  return kovra::sim::Track(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiGetContextId(CUcontext context, uint32_t* contextId) {
  KOVRA_CUPTI_ENTRY("cuptiGetContextId");
  if (contextId == nullptr) return kovra::sim::Track(CUPTI_ERROR_INVALID_PARAMETER);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (context == nullptr || m.contexts_.count(context) == 0) return kovra::sim::Track(CUPTI_ERROR_INVALID_CONTEXT);
  *contextId = context->uid;
  return kovra::sim::Track(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiFinalize(void) {
  KOVRA_CUPTI_ENTRY("cuptiFinalize");
  Activity::Get().Reset();
  Callbacks::Get().Reset();
  kovra::sim::ResetProfiling();
  return kovra::sim::Track(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiGetVersion(uint32_t* version) {
  if (version == nullptr) return kovra::sim::Track(CUPTI_ERROR_INVALID_PARAMETER);
  *version = CUPTI_API_VERSION;
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiGetLastError(void) {
  const CUptiResult last = kovra::sim::LastCuptiError();
  kovra::sim::LastCuptiError() = CUPTI_SUCCESS;
  return last;
}

CUptiResult CUPTIAPI cuptiActivitySetAttribute(CUpti_ActivityAttribute attr, size_t* valueSize, void* value) {
  KOVRA_CUPTI_ENTRY("cuptiActivitySetAttribute");
  return kovra::sim::Track(Activity::Get().SetAttribute(attr, valueSize, value));
}

CUptiResult CUPTIAPI cuptiActivityGetAttribute(CUpti_ActivityAttribute attr, size_t* valueSize, void* value) {
  KOVRA_CUPTI_ENTRY("cuptiActivityGetAttribute");
  return kovra::sim::Track(Activity::Get().GetAttribute(attr, valueSize, value));
}

CUptiResult CUPTIAPI cuptiActivityPushExternalCorrelationId(CUpti_ExternalCorrelationKind kind, uint64_t id) {
  if (auto injected = Injected("cuptiActivityPushExternalCorrelationId")) {
    return kovra::sim::Track(static_cast<CUptiResult>(*injected));
  }
  return kovra::sim::Track(Activity::PushExternalCorrelation(kind, id));
}

CUptiResult CUPTIAPI cuptiActivityPopExternalCorrelationId(CUpti_ExternalCorrelationKind kind, uint64_t* lastId) {
  if (auto injected = Injected("cuptiActivityPopExternalCorrelationId")) {
    return kovra::sim::Track(static_cast<CUptiResult>(*injected));
  }
  return kovra::sim::Track(Activity::PopExternalCorrelation(kind, lastId));
}

namespace {

CUptiResult StreamId(CUcontext context, CUstream stream, uint32_t* streamId) {
  if (streamId == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  CUctx_st* ctx = context != nullptr ? context : kovra::sim::CurrentContext();
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (context != nullptr && m.contexts_.count(context) == 0) return CUPTI_ERROR_INVALID_STREAM;
  CUstream_st* s = nullptr;
  if (stream == nullptr) {
    if (ctx == nullptr || m.contexts_.count(ctx) == 0) return CUPTI_ERROR_INVALID_STREAM;
    s = ctx->default_stream;
  } else if (m.streams_.count(stream) != 0) {
    s = stream;
  }
  // A stream of another context than the one named is not that context's.
  if (s == nullptr || (context != nullptr && s->ctx != context)) return CUPTI_ERROR_INVALID_STREAM;
  *streamId = s->id;
  return CUPTI_SUCCESS;
}

}  // namespace

CUptiResult CUPTIAPI cuptiGetStreamId(CUcontext context, CUstream stream, uint32_t* streamId) {
  KOVRA_CUPTI_ENTRY("cuptiGetStreamId");
  return kovra::sim::Track(StreamId(context, stream, streamId));
}

CUptiResult CUPTIAPI cuptiGetStreamIdEx(CUcontext context, CUstream stream, uint8_t, uint32_t* streamId) {
  KOVRA_CUPTI_ENTRY("cuptiGetStreamIdEx");
  return kovra::sim::Track(StreamId(context, stream, streamId));
}
