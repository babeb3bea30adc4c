#include "monitor/ring_sample_sink.h"

#include "logging/losses.h"
#include "logging/utf8.h"
#include "monitor/event_ring.h"

namespace kovra::monitor {

void RingSampleSink::Push(const ProfileSample& sample) noexcept {
  ActivityRecord record;
  record.kind = RecordKind::PcSample;
  record.device_id = sample.device_id;
  record.start_ns = sample.ts_ns;
  record.corr_id = sample.corr_id;
  record.sample_count = sample.sample_count;
  record.stall_reason = sample.stall_reason;
  CopyUtf8Cut(record.source_file, sample.source_file);
  CopyUtf8Cut(record.function_name, sample.function_name);
  record.source_line = sample.source_line;
  CopyUtf8Cut(record.metric_name, sample.metric_name);
  record.metric_value = sample.metric_value;
  record.pc_offset = sample.pc_offset;
  try {
    record.reason_name.assign(sample.reason_name);
    GlobalEventRing().Push(record);
  } catch (...) {
    // Out of memory for the stall name: the sample is lost and counted, the
    // scope goes on.
    CountLoss(LossSource::kPcSampling);
  }
}

}  // namespace kovra::monitor
