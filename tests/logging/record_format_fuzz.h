#pragma once

// A fuzz body for every record writer, fed random texts and numbers: each
// line must be one line, one valid JSON object and valid UTF-8, and every
// text must come back exactly as the escaping rule says. Run by the test
// suite (record_format_fuzz_test.cpp) and by a libFuzzer target (tests/fuzz).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "logging/gpu_records.h"
#include "logging/record_format.h"
#include "logging/strict_json.h"
#include "logging/system_records.h"
#include "logging/utf8_reference.h"

namespace kovra::fuzz {

using kovra::testing::FuzzInput;
using kovra::testing::ReferenceJsonEscape;
using kovra::testing::StrictJson;

inline constexpr std::size_t kMaxText = 300;

// Checks one formatted line: `out` holds `prefix` and then the line. Each
// (key, text) pair must appear as "key":"<text escaped by the reference>".
class LineCheck {
 public:
  explicit LineCheck(std::string prefix) : out_(std::move(prefix)), prefix_size_(out_.size()) {}

  std::string& out() { return out_; }

  // Remembers a text field's value and returns it, for use while filling an event.
  const std::string& Text(const char* key, const std::string& value) {
    texts_.emplace_back(key, value);
    return value;
  }

  std::string Problems(const char* type) const {
    const std::string_view line = std::string_view(out_).substr(prefix_size_);
    std::string problem;
    if (out_.compare(0, prefix_size_, std::string(prefix_size_, 'p')) != 0) problem = "text before the line changed";
    for (char c : line) {
      if (static_cast<unsigned char>(c) < 0x20) problem = "raw control byte (a line break would split the line)";
    }
    if (problem.empty()) problem = StrictJson::Check(line);
    if (problem.empty() && (line.empty() || line.front() != '{')) problem = "not an object";
    for (const auto& [key, value] : texts_) {
      if (!problem.empty()) break;
      const std::string expected = "\"" + key + "\":\"" + ReferenceJsonEscape(value) + "\"";
      if (line.find(expected) == std::string_view::npos) problem = "field \"" + key + "\" is not escaped as expected";
    }
    if (problem.empty()) return {};
    return std::string(type) + " line: " + problem + "\n" + std::string(line);
  }

 private:
  std::string out_;
  std::size_t prefix_size_;
  std::vector<std::pair<std::string, std::string>> texts_;
};

inline HostSample RandomHost(FuzzInput& in) {
  HostSample host;
  host.cpu_pct = in.Double();
  host.ram_used_mib = in.Int<std::uint64_t>();
  host.ram_total_mib = in.Int<std::uint64_t>();
  return host;
}

inline std::vector<DeviceSample> RandomDevices(FuzzInput& in, LineCheck& check) {
  std::vector<DeviceSample> devices(in.Below(3));
  for (DeviceSample& d : devices) {
    d.id = in.Int<std::int32_t>();
    d.name = check.Text("name", in.Text(kMaxText));
    d.uuid = check.Text("uuid", in.Text(64));
    d.vendor = check.Text("vendor", in.Text(32));
    d.pci_bus = in.Int<std::int32_t>();
    d.free_mib = in.Int<std::uint64_t>();
    d.total_mib = in.Int<std::uint64_t>();
    d.used_mib = in.Int<std::uint64_t>();
    d.util_gpu = in.Int<std::uint32_t>();
    d.util_mem = in.Int<std::uint32_t>();
    d.temp_c = in.Int<std::uint32_t>();
    d.power_mw = in.Int<std::uint32_t>();
    d.clk_gfx = in.Int<std::uint32_t>();
    d.clk_sm = in.Int<std::uint32_t>();
    d.clk_mem = in.Int<std::uint32_t>();
    d.throttle_pwr = in.Bool();
    d.throttle_therm = in.Bool();
    d.pcie_rx_bw = in.Int<std::uint64_t>();
    d.pcie_tx_bw = in.Int<std::uint64_t>();
  }
  return devices;
}

// The head every record starts with.
template <typename Event>
void Head(FuzzInput& in, LineCheck& check, Event& e) {
  e.pid = in.Int<std::uint32_t>();
  e.app = check.Text("app", in.Text(kMaxText));
  e.session_id = check.Text("session_id", in.Text(64));
}

template <typename Event>
void Transfer(FuzzInput& in, LineCheck& check, Event& e) {
  Head(in, check, e);
  e.name = check.Text("name", in.Text(kMaxText));
  e.platform = check.Text("platform", in.Text(16));
  e.device_id = in.Int<std::uint32_t>();
  e.stream_id = in.Int<std::uint32_t>();
  e.start_ns = in.Int<std::int64_t>();
  e.end_ns = in.Int<std::int64_t>();
  e.api_start_ns = in.Int<std::int64_t>();
  e.api_exit_ns = in.Int<std::int64_t>();
  e.corr_id = in.Int<std::uint32_t>();
  e.user_scope = check.Text("user_scope", in.Text(kMaxText));
  e.scope_depth = in.Int<std::int32_t>();
  e.stack_trace = check.Text("stack_trace", in.Text(kMaxText));
  e.bytes = in.Int<std::uint64_t>();
}

// One input: one line of a type the input picks.
inline std::string FuzzOneLine(FuzzInput& in) {
  // Writers append to what the caller's string holds already.
  LineCheck check(std::string(in.Below(40), 'p'));
  std::string& out = check.out();
  switch (in.Below(12)) {
    case 0: {
      InitEvent e;
      Head(in, check, e);
      e.log_path = check.Text("log_path", in.Text(kMaxText));
      e.ts_ns = in.Int<std::int64_t>();
      e.host = RandomHost(in);
      e.devices = RandomDevices(in, check);
      e.cuda_static_devices.resize(in.Below(3));
      for (CudaStaticDeviceInfo& d : e.cuda_static_devices) {
        d.id = in.Int<std::int32_t>();
        d.name = check.Text("name", in.Text(kMaxText));
        d.uuid = check.Text("uuid", in.Text(64));
        d.compute_major = in.Int<std::int32_t>();
        d.compute_minor = in.Int<std::int32_t>();
        d.l2_cache_size = in.Int<std::int32_t>();
        d.shared_mem_per_block = in.Int<std::int32_t>();
        d.regs_per_block = in.Int<std::int32_t>();
        d.multi_processor_count = in.Int<std::int32_t>();
        d.warp_size = in.Int<std::int32_t>();
      }
      FormatInitLine(out, e, in.Int<std::int32_t>());
      return check.Problems("init");
    }
    case 1: {
      ShutdownEvent e;
      Head(in, check, e);
      e.ts_ns = in.Int<std::int64_t>();
      FormatShutdownLine(out, e);
      return check.Problems("shutdown");
    }
    case 2: {
      SystemEvent e;
      Head(in, check, e);
      e.name = check.Text("name", in.Text(kMaxText));
      e.ts_ns = in.Int<std::int64_t>();
      e.host = RandomHost(in);
      e.devices = RandomDevices(in, check);
      static constexpr const char* kTypes[] = {"system_start", "system_stop", "system_sample"};
      FormatSystemLine(out, kTypes[in.Below(3)], e);
      return check.Problems("system");
    }
    case 3: {
      KernelEvent e;
      Head(in, check, e);
      e.name = check.Text("name", in.Text(kMaxText));
      e.platform = check.Text("platform", in.Text(16));
      e.device_id = in.Int<std::uint32_t>();
      e.stream_id = in.Int<std::uint32_t>();
      e.start_ns = in.Int<std::int64_t>();
      e.end_ns = in.Int<std::int64_t>();
      e.api_start_ns = in.Int<std::int64_t>();
      e.api_exit_ns = in.Int<std::int64_t>();
      e.grid = check.Text("grid", in.Text(40));
      e.block = check.Text("block", in.Text(40));
      e.has_details = in.Bool();
      e.dyn_shared_bytes = in.Int<std::int32_t>();
      e.num_regs = in.Int<std::int32_t>();
      e.static_shared_bytes = in.Int<std::uint64_t>();
      e.local_bytes = in.Int<std::uint64_t>();
      e.const_bytes = in.Int<std::uint64_t>();
      e.occupancy = in.Float();
      e.reg_occupancy = in.Float();
      e.smem_occupancy = in.Float();
      e.warp_occupancy = in.Float();
      e.block_occupancy = in.Float();
      e.limiting_resource = check.Text("limiting_resource", in.Text(16));
      e.max_active_blocks = in.Int<std::int32_t>();
      e.corr_id = in.Int<std::uint32_t>();
      e.local_mem_total = in.Int<std::uint32_t>();
      e.cache_config_requested = in.Int<std::uint8_t>();
      e.cache_config_executed = in.Int<std::uint8_t>();
      e.shared_mem_executed = in.Int<std::uint32_t>();
      e.user_scope = check.Text("user_scope", in.Text(kMaxText));
      e.scope_depth = in.Int<std::int32_t>();
      e.stack_trace = check.Text("stack_trace", in.Text(kMaxText));
      FormatKernelLine(out, e);
      return check.Problems("kernel_event");
    }
    case 4: {
      MemcpyEvent e;
      Transfer(in, check, e);
      e.copy_kind = check.Text("copy_kind", in.Text(16));
      e.src_kind = check.Text("src_kind", in.Text(16));
      e.dst_kind = check.Text("dst_kind", in.Text(16));
      FormatMemcpyLine(out, e);
      return check.Problems("memcpy_event");
    }
    case 5: {
      MemsetEvent e;
      Transfer(in, check, e);
      FormatMemsetLine(out, e);
      return check.Problems("memset_event");
    }
    case 6: {
      ProfileSampleEvent e;
      Head(in, check, e);
      e.ts_ns = in.Int<std::int64_t>();
      e.device_id = in.Int<std::uint32_t>();
      e.corr_id = in.Int<std::int32_t>();
      e.sample_count = in.Bool() ? 0 : in.Int<std::uint32_t>();
      e.stall_reason = in.Int<std::uint32_t>();
      e.reason_name = in.Text(kMaxText);
      if (e.sample_count > 0) check.Text("reason_name", e.reason_name);
      e.source_file = check.Text("source_file", in.Text(kMaxText));
      e.function_name = check.Text("function_name", in.Text(kMaxText));
      e.source_line = in.Int<std::uint32_t>();
      e.metric_name = in.Bool() ? std::string() : in.Text(40);
      if (!e.metric_name.empty()) check.Text("metric_name", e.metric_name);
      e.metric_value = in.Int<std::uint64_t>();
      e.pc_offset = in.Int<std::uint32_t>();
      FormatProfileSampleLine(out, e);
      return check.Problems("profile_sample");
    }
    case 7: {
      RecordsLostEvent e;
      Head(in, check, e);
      e.ts_ns = in.Int<std::int64_t>();
      e.source = static_cast<LossSource>(in.Below(kLossSourceCount));
      e.count = in.Int<std::uint64_t>();
      if (e.source == LossSource::kSubscribe) e.reason = check.Text("reason", in.Text(kMaxText));
      FormatRecordsLostLine(out, e);
      return check.Problems("records_lost");
    }
    case 8: {
      // The written types are the record types: keys of one object, never
      // repeated.
      static constexpr std::string_view kTypes[] = {"kernel_event", "memcpy_event", "memset_event",
                                                    "records_lost", "scope_begin",  "scope_end",
                                                    "profile_sample", "init",       "system_start",
                                                    "system_stop",  "system_sample"};
      SessionSummaryEvent e;
      Head(in, check, e);
      e.ts_ns = in.Int<std::int64_t>();
      for (std::string_view type : kTypes) {
        if (in.Bool()) e.written.emplace_back(type, in.Int<std::uint64_t>());
      }
      for (std::uint64_t& lost : e.lost) lost = in.Bool() ? 0 : in.Int<std::uint64_t>();
      FormatSessionSummaryLine(out, e);
      return check.Problems("session_summary");
    }
    default: {
      ScopeEvent e;
      Head(in, check, e);
      e.name = check.Text("name", in.Text(kMaxText));
      e.tag = check.Text("tag", in.Text(kMaxText));
      e.ts_ns = in.Int<std::int64_t>();
      e.host = RandomHost(in);
      e.devices = RandomDevices(in, check);
      e.user_scope = check.Text("user_scope", in.Text(kMaxText));
      e.scope_depth = in.Int<std::int32_t>();
      FormatScopeLine(out, in.Bool() ? "scope_begin" : "scope_end", e);
      return check.Problems("scope");
    }
  }
}

}  // namespace kovra::fuzz
