#include "monitor/scope_sample_sink.h"

#include <new>

#include "logging/logger.h"
#include "logging/losses.h"
#include "logging/record_format.h"
#include "monitor/monitor_session.h"
#include "platform/process.h"

namespace kovra::monitor {

void ScopeSampleSink::Format(const ProfileSample& sample) {
  if (fail_next_push_) {
    fail_next_push_ = false;
    throw std::bad_alloc();
  }
  event_.ts_ns = sample.ts_ns;
  event_.device_id = sample.device_id;
  event_.corr_id = static_cast<std::int32_t>(sample.corr_id);
  event_.sample_count = sample.sample_count;
  event_.stall_reason = sample.stall_reason;
  event_.reason_name.assign(sample.reason_name);
  event_.source_file.assign(sample.source_file);
  event_.function_name.assign(sample.function_name);
  event_.source_line = sample.source_line;
  event_.metric_name.assign(sample.metric_name);
  event_.metric_value = sample.metric_value;
  event_.pc_offset = sample.pc_offset;
  // The line goes straight into the batch; the batch's bytes count only once
  // the line is whole, so a failure leaves no half line.
  used_ = WriteProfileSampleLineAt(batch_, used_, event_);
  ++lines_;
}

void ScopeSampleSink::Push(const ProfileSample& sample) noexcept {
  const MonitorSession* session = CurrentMonitorSession();
  if (session == nullptr || !session->GetLogger()) {
    // No session to write it to: a line that could not be written.
    CountLoss(LossSource::kWrite);
    return;
  }
  try {
    // The session's own members, refreshed when the session changed.
    if (event_.session_id != session->SessionId()) {
      event_.pid = CurrentProcessId();
      event_.app = session->AppName();
      event_.session_id = session->SessionId();
    }
    Format(sample);
  } catch (...) {
    // Out of memory for the line: the sample is lost, and counted.
    CountLoss(sample.metric_name.empty() ? LossSource::kPcSampling : LossSource::kSassMetrics);
    return;
  }
  if (used_ >= kBatchBytes) Flush();
}

void ScopeSampleSink::Flush() noexcept {
  if (used_ == 0) return;
  const MonitorSession* session = CurrentMonitorSession();
  if (session != nullptr && session->GetLogger()) {
    session->GetLogger()->LogProfileSampleLines(std::string_view(batch_.data(), used_), lines_);
  }
  used_ = 0;
  lines_ = 0;  // the buffer keeps its size: the next lines overwrite it
}

}  // namespace kovra::monitor
