#include "monitor/mem_transfer_handler.h"

#include <cupti.h>


#include "logging/console.h"
#include "monitor/activity_buffers.h"
#include "monitor/clock_map.h"
#include "monitor/activity_record.h"
#include "monitor/api_context.h"
#include "monitor/callback_ids.h"
#include "monitor/cupti_backend.h"
#include "monitor/event_ring.h"
#include "monitor/stream_capture.h"

namespace kovra::monitor {

namespace {

template <typename Copy>
void FillCopy(ActivityRecord& a, const Copy& c) {
  a.kind = RecordKind::Memcpy;
  CopyText(a.name, "memcpy");
  a.device_id = c.deviceId;
  a.stream_id = c.streamId;
  a.corr_id = c.correlationId;
  a.bytes = c.bytes;
  a.copy_kind = c.copyKind;
  a.src_kind = c.srcKind;
  a.dst_kind = c.dstKind;
}

}  // namespace

bool MemTransferHandler::IsHandled(std::uint32_t domain, std::uint32_t callback_id) const {
  const ApiCallKind kind = ClassifyApiCall(domain, callback_id);
  return kind == ApiCallKind::kCopy || kind == ApiCallKind::kSet;
}

std::vector<std::uint32_t> MemTransferHandler::GetDomains() const {
  return {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_CB_DOMAIN_DRIVER_API};
}

std::vector<std::uint32_t> MemTransferHandler::GetActivityKinds() const {
  return {CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_MEMCPY2, CUPTI_ACTIVITY_KIND_MEMSET};
}

void MemTransferHandler::HandleCallback(std::uint32_t domain, std::uint32_t callback_id, const void* raw) {
  LogInfo(kInfoPrefix, "Entering MEM event1");
  if (!backend_->active()) return;
  LogInfo(kInfoPrefix, "Entering MEM event2");
  const auto* data = static_cast<const CUpti_CallbackData*>(raw);
  if (data->callbackSite == CUPTI_API_EXIT) {
    backend_->RecordApiExit(data->correlationId, ApiClockNs(), CallFailed(data));
    return;
  }
  if (data->callbackSite != CUPTI_API_ENTER) return;
  LogInfo(kInfoPrefix, "Entering MEM event");

  LaunchMetadata m;
  FillApiSide(m, data->functionName != nullptr ? data->functionName : "mem_transfer",
              backend_->options().enable_stack_trace);
  m.maybe_captured = CallIntoCapture(domain, callback_id, data->functionParams) != CaptureAnswer::kNotCaptured;
  backend_->RecordApiEntry(data->correlationId, m, /*keep_details=*/false);
}

bool MemTransferHandler::HandleActivity(const void* raw, const ClockMap& clock) {
  const auto* base = static_cast<const CUpti_Activity*>(raw);
  ActivityRecord a;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  switch (base->kind) {
    case CUPTI_ACTIVITY_KIND_MEMCPY: {
      const auto& c = *static_cast<const CUpti_ActivityMemcpy6*>(raw);
      FillCopy(a, c);
      start = c.start;
      end = c.end;
      break;
    }
    case CUPTI_ACTIVITY_KIND_MEMCPY2: {
      const auto& c = *static_cast<const CUpti_ActivityMemcpyPtoP4*>(raw);
      FillCopy(a, c);
      start = c.start;
      end = c.end;
      break;
    }
    case CUPTI_ACTIVITY_KIND_MEMSET: {
      const auto& s = *static_cast<const CUpti_ActivityMemset4*>(raw);
      a.kind = RecordKind::Memset;
      CopyText(a.name, "memset");
      a.device_id = s.deviceId;
      a.stream_id = s.streamId;
      a.corr_id = s.correlationId;
      a.bytes = s.bytes;
      start = s.start;
      end = s.end;
      break;
    }
    default:
      return false;
  }
  a.start_ns = clock.ToHostNs(start);
  a.duration_ns = static_cast<std::int64_t>(end - start);

  backend_->TakePending(a.corr_id, [&a](const LaunchMetadata& e) { CopyApiSide(a, e); });
  GlobalEventRing().Push(a);
  return true;
}

}  // namespace kovra::monitor
