#include "monitor/ring_sample_sink.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kovra::monitor {
namespace {

template <std::size_t N>
void CopyView(char (&field)[N], std::string_view text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

}  // namespace

void RingSampleSink::Push(const ProfileSample& sample) noexcept {
  ActivityRecord record;
  record.kind = RecordKind::PcSample;
  record.device_id = sample.device_id;
  record.start_ns = sample.ts_ns;
  record.corr_id = sample.corr_id;
  record.sample_count = sample.sample_count;
  record.stall_reason = sample.stall_reason;
  CopyView(record.function_name, sample.function_name);
  CopyView(record.source_file, sample.source_file);
  record.source_line = sample.source_line;
  CopyView(record.metric_name, sample.metric_name);
  record.metric_value = sample.metric_value;
  record.pc_offset = sample.pc_offset;
  // The stall name is the one text that allocates; without memory the sample
  // is lost like a dropped one.
  try {
    record.reason_name.assign(sample.reason_name);
    ring_.Push(record);
  } catch (...) {
  }
}

}  // namespace kovra::monitor
