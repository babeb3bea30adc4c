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
  // The numbers, and the texts as the producer hands them: the function and
  // file escaped already where it keeps them with their location.
  ProfileSamplePieces pieces;
  pieces.ts_ns = sample.ts_ns;
  pieces.device_id = sample.device_id;
  pieces.corr_id = static_cast<std::int32_t>(sample.corr_id);
  pieces.sample_count = sample.sample_count;
  pieces.stall_reason = sample.stall_reason;
  pieces.reason_name.text = sample.reason_name;
  pieces.metric_name.text = sample.metric_name;
  pieces.metric_value = sample.metric_value;
  pieces.pc_offset = sample.pc_offset;
  pieces.source_file = {sample.source_file, sample.source_file_json};
  pieces.function_name = {sample.function_name, sample.function_name_json};
  pieces.source_line = sample.source_line;
  // The line goes straight into the batch; the batch's bytes count only once
  // the line is whole, so a failure leaves no half line.
  used_ = WriteProfileSampleLineAt(batch_, used_, head_, pieces);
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
    if (head_.empty() || event_.session_id != session->SessionId()) {
      event_.pid = CurrentProcessId();
      event_.app = session->AppName();
      event_.session_id = session->SessionId();
      // Every line of the session starts with the same bytes: escaped once.
      head_.clear();
      FormatProfileSampleHead(head_, event_);
    }
    Format(sample);
  } catch (...) {
    // Out of memory for the line: the sample is lost, and counted. The head
    // may be cut short: formatted afresh with the next sample.
    head_.clear();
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
