#include "logging/record_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <concepts>

#include "logging/json.h"

// Each line is written piece by piece: a key with its punctuation as one
// literal, then the value. Integers and floats go through std::to_chars and
// text through the word-at-a-time escaper, so a line costs no allocation once
// the caller's buffer has grown, and no locale lookups.

namespace kovra {
namespace {

// Formats one line straight into the caller's string. The string is grown
// ahead of each piece (so no piece checks capacity byte by byte) and cut to
// the written length by Finish.
class LineWriter {
 public:
  explicit LineWriter(std::string& out) : out_(out), pos_(out.size()) { Ensure(1024); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Finish() { out_.resize(pos_); }

  // A key with its punctuation: the length is known when compiling, so the
  // copy becomes a few moves.
  template <std::size_t N>
  void Raw(const char (&literal)[N]) {
    Ensure(N - 1);
    std::memcpy(out_.data() + pos_, literal, N - 1);
    pos_ += N - 1;
  }

  // Any other fixed text.
  void Raw(std::string_view text) {
    Ensure(text.size());
    std::memcpy(out_.data() + pos_, text.data(), text.size());
    pos_ += text.size();
  }
  void Char(char c) {
    Ensure(1);
    out_[pos_++] = c;
  }

  template <std::integral T>
  void Int(T value) {
    Ensure(kMaxIntChars);
    char* const at = out_.data() + pos_;
    pos_ += static_cast<std::size_t>(std::to_chars(at, at + kMaxIntChars, value).ptr - at);
  }

  // A number between double quotes.
  template <std::integral T>
  void QuotedInt(T value) {
    Char('"');
    Int(value);
    Char('"');
  }

  void Str(std::string_view text) {
    Ensure(kMaxJsonEscapeGrowth * text.size() + 2);
    char* const begin = out_.data() + pos_;
    char* at = begin;
    *at++ = '"';
    at = WriteJsonEscaped(at, text);
    *at++ = '"';
    pos_ += static_cast<std::size_t>(at - begin);
  }

  void Word(bool value) {
    if (value) {
      Raw("true");
    } else {
      Raw("false");
    }
  }
  void Digit(bool value) { Char(value ? '1' : '0'); }

  // Six significant digits, general notation, trailing zeros dropped.
  void Float(float value) {
    // Occupancies are very often exactly 0 or 1; skip the general conversion.
    if (value == 0.0f && !std::signbit(value)) return Char('0');
    if (value == 1.0f) return Char('1');
    if (NonFinite(static_cast<double>(value))) return;
    Ensure(kMaxFloatChars);
    char* const at = out_.data() + pos_;
    pos_ += static_cast<std::size_t>(
        std::to_chars(at, at + kMaxFloatChars, value, std::chars_format::general, 6).ptr - at);
  }

  // Fixed notation with one decimal.
  void Fixed1(double value) {
    if (NonFinite(value)) return;
    Ensure(kMaxFixedChars);
    char* const at = out_.data() + pos_;
    pos_ += static_cast<std::size_t>(
        std::to_chars(at, at + kMaxFixedChars, value, std::chars_format::fixed, 1).ptr - at);
  }

  // Lowercase hexadecimal without leading zeros.
  void Hex(std::uint32_t value) {
    Ensure(8);
    char* const at = out_.data() + pos_;
    pos_ += static_cast<std::size_t>(std::to_chars(at, at + 8, value, 16).ptr - at);
  }

 private:
  static constexpr std::size_t kMaxIntChars = 20;    // -9223372036854775808, 18446744073709551615
  static constexpr std::size_t kMaxFloatChars = 16;  // -1.23457e-38
  static constexpr std::size_t kMaxFixedChars = 330; // the largest finite double, one decimal

  // JSON has no spelling for NaN or infinity; null keeps the line parseable.
  bool NonFinite(double value) {
    if (std::isfinite(value)) return false;
    Raw("null");
    return true;
  }

  void Ensure(std::size_t bytes) {
    if (pos_ + bytes > out_.size()) [[unlikely]] Grow(bytes);
  }
  // Kept out of line so that Ensure stays a compare at every piece.
  [[gnu::noinline]] void Grow(std::size_t bytes) {
    out_.resize(std::max(pos_ + bytes, 2 * out_.size()));
  }

  std::string& out_;
  std::size_t pos_;
};

// "type", "pid", "app", "session_id": the head shared by every record.
void Head(LineWriter& w, std::string_view type, std::uint32_t pid, std::string_view app,
          std::string_view session_id) {
  w.Raw(R"({"type":)");
  w.Str(type);
  w.Raw(R"(,"pid":)");
  w.Int(pid);
  w.Raw(R"(,"app":)");
  w.Str(app);
  w.Raw(R"(,"session_id":)");
  w.Str(session_id);
}

// The members every device activity line (kernel, copy, set) shares, from
// "device_id" to "api_exit_ns".
template <typename Event>
void DeviceTimes(LineWriter& w, const Event& e) {
  w.Raw(R"(,"device_id":)");
  w.QuotedInt(e.device_id);
  w.Raw(R"(,"stream_id":)");
  w.QuotedInt(e.stream_id);
  w.Raw(R"(,"stack_trace":)");
  w.Str(e.stack_trace);
  w.Raw(R"(,"user_scope":)");
  w.Str(e.user_scope);
  w.Raw(R"(,"scope_depth":)");
  w.Int(e.scope_depth);
  w.Raw(R"(,"start_ns":)");
  w.Int(e.start_ns);
  w.Raw(R"(,"end_ns":)");
  w.Int(e.end_ns);
  w.Raw(R"(,"api_start_ns":)");
  w.Int(e.api_start_ns);
  w.Raw(R"(,"api_exit_ns":)");
  w.Int(e.api_exit_ns);
}

// The members the copy and set lines share, from "name" to "bytes".
template <typename Event>
void TransferBody(LineWriter& w, const Event& e) {
  w.Raw(R"(,"name":)");
  w.Str(e.name);
  w.Raw(R"(,"platform":)");
  w.Str(e.platform);
  DeviceTimes(w, e);
  w.Raw(R"(,"corr_id":)");
  w.Int(e.corr_id);
  w.Raw(R"(,"bytes":)");
  w.Int(e.bytes);
}

void HostObject(LineWriter& w, const HostSample& host) {
  w.Raw(R"({"cpu_pct":)");
  w.Fixed1(host.cpu_pct);
  w.Raw(R"(,"ram_used_mib":)");
  w.Int(host.ram_used_mib);
  w.Raw(R"(,"ram_total_mib":)");
  w.Int(host.ram_total_mib);
  w.Char('}');
}

// A JSON array of the objects `write_object` writes, one per device.
template <typename Device, typename WriteObject>
void Array(LineWriter& w, const std::vector<Device>& devices, WriteObject write_object) {
  w.Char('[');
  bool first = true;
  for (const Device& d : devices) {
    if (!first) w.Char(',');
    first = false;
    write_object(d);
  }
  w.Char(']');
}

// "id", "name", "uuid": how every device object opens.
template <typename Device>
void DeviceHead(LineWriter& w, const Device& d) {
  w.Raw(R"({"id":)");
  w.Int(d.id);
  w.Raw(R"(,"name":)");
  w.Str(d.name);
  w.Raw(R"(,"uuid":)");
  w.Str(d.uuid);
}

void DeviceArray(LineWriter& w, const std::vector<DeviceSample>& devices) {
  Array(w, devices, [&w](const DeviceSample& d) {
    DeviceHead(w, d);
    w.Raw(R"(,"vendor":)");
    w.Str(d.vendor);
    w.Raw(R"(,"pci_bus":)");
    w.Int(d.pci_bus);
    w.Raw(R"(,"used_mib":)");
    w.Int(d.used_mib);
    w.Raw(R"(,"free_mib":)");
    w.Int(d.free_mib);
    w.Raw(R"(,"total_mib":)");
    w.Int(d.total_mib);
    w.Raw(R"(,"util_gpu":)");
    w.Int(d.util_gpu);
    w.Raw(R"(,"util_mem":)");
    w.Int(d.util_mem);
    w.Raw(R"(,"temp_c":)");
    w.Int(d.temp_c);
    w.Raw(R"(,"power_mw":)");
    w.Int(d.power_mw);
    w.Raw(R"(,"clk_gfx":)");
    w.Int(d.clk_gfx);
    w.Raw(R"(,"clk_sm":)");
    w.Int(d.clk_sm);
    w.Raw(R"(,"clk_mem":)");
    w.Int(d.clk_mem);
    w.Raw(R"(,"throttle_pwr":)");
    w.Digit(d.throttle_pwr);
    w.Raw(R"(,"throttle_therm":)");
    w.Digit(d.throttle_therm);
    w.Raw(R"(,"pcie_rx_bw":)");
    w.Int(d.pcie_rx_bw);
    w.Raw(R"(,"pcie_tx_bw":)");
    w.Int(d.pcie_tx_bw);
    w.Char('}');
  });
}

void StaticDeviceArray(LineWriter& w, const std::vector<CudaStaticDeviceInfo>& devices) {
  Array(w, devices, [&w](const CudaStaticDeviceInfo& d) {
    DeviceHead(w, d);
    // The major version is a string and the minor a number; parsers of the
    // log files rely on this layout.
    w.Raw(R"(,"compute_major":)");
    w.QuotedInt(d.compute_major);
    w.Raw(R"(,"compute_minor":)");
    w.Int(d.compute_minor);
    w.Raw(R"(,"l2_cache_size":)");
    w.Int(d.l2_cache_size);
    w.Raw(R"(,"shared_mem_per_block":)");
    w.Int(d.shared_mem_per_block);
    w.Raw(R"(,"regs_per_block":)");
    w.Int(d.regs_per_block);
    w.Raw(R"(,"multi_processor_count":)");
    w.Int(d.multi_processor_count);
    w.Raw(R"(,"warp_size":)");
    w.Int(d.warp_size);
    w.Char('}');
  });
}

}  // namespace

void FormatInitLine(std::string& out, const InitEvent& e, std::int32_t system_rate_ms) {
  LineWriter w(out);
  Head(w, "init", e.pid, e.app, e.session_id);
  w.Raw(R"(,"log_path":)");
  w.Str(e.log_path);
  w.Raw(R"(,"ts_ns":)");
  w.Int(e.ts_ns);
  w.Raw(R"(,"system_rate_ms":)");
  w.Int(system_rate_ms);
  w.Raw(R"(,"host":)");
  HostObject(w, e.host);
  w.Raw(R"(,"devices":)");
  DeviceArray(w, e.devices);
  w.Raw(R"(,"cuda_static_devices":)");
  StaticDeviceArray(w, e.cuda_static_devices);
  w.Char('}');
  w.Finish();
}

void FormatShutdownLine(std::string& out, const ShutdownEvent& e) {
  LineWriter w(out);
  Head(w, "shutdown", e.pid, e.app, e.session_id);
  w.Raw(R"(,"ts_ns":)");
  w.Int(e.ts_ns);
  w.Char('}');
  w.Finish();
}

void FormatRunInfoLine(std::string& out, const RunInfoEvent& e) {
  LineWriter w(out);
  Head(w, "run_info", e.pid, e.app, e.session_id);
  w.Raw(R"(,"ts_ns":)");
  w.Int(e.ts_ns);
  w.Raw(R"(,"rank":)");
  w.Int(e.rank);
  w.Raw(R"(,"world_size":)");
  w.Int(e.world_size);
  w.Raw(R"(,"local_rank":)");
  w.Int(e.local_rank);
  w.Raw(R"(,"host":)");
  w.Str(e.host);
  w.Raw(R"(,"run_id":)");
  w.Str(e.run_id);
  w.Raw(R"(,"realtime_ns":)");
  w.Int(e.realtime_ns);
  w.Raw(R"(,"steady_ns":)");
  w.Int(e.steady_ns);
  w.Char('}');
  w.Finish();
}

namespace {

// {"name":count,...} in the order given.
void CountObject(LineWriter& w, const std::vector<std::pair<std::string_view, std::uint64_t>>& counts) {
  w.Char('{');
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i != 0) w.Char(',');
    w.Str(counts[i].first);
    w.Char(':');
    w.Int(counts[i].second);
  }
  w.Char('}');
}

}  // namespace

void FormatRecordsLostLine(std::string& out, const RecordsLostEvent& e) {
  LineWriter w(out);
  Head(w, "records_lost", e.pid, e.app, e.session_id);
  w.Raw(R"(,"ts_ns":)");
  w.Int(e.ts_ns);
  w.Raw(R"(,"source":)");
  w.Str(LossSourceName(e.source));
  w.Raw(R"(,"count":)");
  w.Int(e.count);
  if (e.source == LossSource::kSubscribe) {
    w.Raw(R"(,"reason":)");
    w.Str(e.reason);
  }
  w.Char('}');
  w.Finish();
}

void FormatSessionSummaryLine(std::string& out, const SessionSummaryEvent& e) {
  LineWriter w(out);
  Head(w, "session_summary", e.pid, e.app, e.session_id);
  w.Raw(R"(,"ts_ns":)");
  w.Int(e.ts_ns);
  w.Raw(R"(,"written":)");
  CountObject(w, e.written);
  std::vector<std::pair<std::string_view, std::uint64_t>> lost;
  for (std::size_t i = 0; i < kLossSourceCount; ++i) {
    const auto source = static_cast<LossSource>(i);
    if (e.lost[i] == 0) continue;
    // A failed subscription lost an unknown number of records, not a count.
    lost.emplace_back(LossSourceName(source), source == LossSource::kSubscribe ? 0 : e.lost[i]);
  }
  w.Raw(R"(,"lost":)");
  CountObject(w, lost);
  w.Char('}');
  w.Finish();
}

void FormatSystemLine(std::string& out, std::string_view type, const SystemEvent& e) {
  LineWriter w(out);
  Head(w, type, e.pid, e.app, e.session_id);
  w.Raw(R"(,"name":)");
  w.Str(e.name);
  w.Raw(R"(,"ts_ns":)");
  w.Int(e.ts_ns);
  w.Raw(R"(,"host":)");
  HostObject(w, e.host);
  w.Raw(R"(,"devices":)");
  DeviceArray(w, e.devices);
  w.Char('}');
  w.Finish();
}

void FormatKernelLine(std::string& out, const KernelEvent& e) {
  LineWriter w(out);
  Head(w, "kernel_event", e.pid, e.app, e.session_id);
  w.Raw(R"(,"name":)");
  w.Str(e.name);
  w.Raw(R"(,"platform":)");
  w.Str(e.platform);
  w.Raw(R"(,"has_details":)");
  w.Word(e.has_details);
  DeviceTimes(w, e);
  w.Raw(R"(,"grid":)");
  w.Str(e.grid);
  w.Raw(R"(,"block":)");
  w.Str(e.block);
  w.Raw(R"(,"dyn_shared_bytes":)");
  w.Int(e.dyn_shared_bytes);
  w.Raw(R"(,"num_regs":)");
  w.Int(e.num_regs);
  w.Raw(R"(,"static_shared_bytes":)");
  w.Int(e.static_shared_bytes);
  w.Raw(R"(,"local_bytes":)");
  w.Int(e.local_bytes);
  w.Raw(R"(,"const_bytes":)");
  w.Int(e.const_bytes);
  w.Raw(R"(,"occupancy":)");
  w.Float(e.occupancy);
  w.Raw(R"(,"reg_occupancy":)");
  w.Float(e.reg_occupancy);
  w.Raw(R"(,"smem_occupancy":)");
  w.Float(e.smem_occupancy);
  w.Raw(R"(,"warp_occupancy":)");
  w.Float(e.warp_occupancy);
  w.Raw(R"(,"block_occupancy":)");
  w.Float(e.block_occupancy);
  w.Raw(R"(,"limiting_resource":)");
  w.Str(e.limiting_resource);
  w.Raw(R"(,"max_active_blocks":)");
  w.Int(e.max_active_blocks);
  w.Raw(R"(,"corr_id":)");
  w.Int(e.corr_id);
  w.Raw(R"(,"local_mem_total":)");
  w.Int(e.local_mem_total);
  w.Raw(R"(,"cache_config_requested":)");
  w.Int(static_cast<unsigned>(e.cache_config_requested));
  w.Raw(R"(,"cache_config_executed":)");
  w.Int(static_cast<unsigned>(e.cache_config_executed));
  w.Raw(R"(,"shared_mem_executed":)");
  w.Int(e.shared_mem_executed);
  // Appended for graph kernels only, so every other kernel line keeps its
  // members and their order.
  if (e.graph_id != 0) {
    w.Raw(R"(,"graph_id":)");
    w.Int(e.graph_id);
    w.Raw(R"(,"graph_node_id":)");
    w.Int(e.graph_node_id);
  }
  w.Char('}');
  w.Finish();
}

void FormatMemcpyLine(std::string& out, const MemcpyEvent& e) {
  LineWriter w(out);
  Head(w, "memcpy_event", e.pid, e.app, e.session_id);
  TransferBody(w, e);
  w.Raw(R"(,"copy_kind":)");
  w.Str(e.copy_kind);
  w.Raw(R"(,"src_kind":)");
  w.Str(e.src_kind);
  w.Raw(R"(,"dst_kind":)");
  w.Str(e.dst_kind);
  w.Char('}');
  w.Finish();
}

void FormatMemsetLine(std::string& out, const MemsetEvent& e) {
  LineWriter w(out);
  Head(w, "memset_event", e.pid, e.app, e.session_id);
  TransferBody(w, e);
  w.Char('}');
  w.Finish();
}

void FormatProfileSampleLine(std::string& out, const ProfileSampleEvent& e) {
  LineWriter w(out);
  Head(w, "profile_sample", e.pid, e.app, e.session_id);
  w.Raw(R"(,"ts_ns":)");
  w.Int(e.ts_ns);
  w.Raw(R"(,"device_id":)");
  w.Int(e.device_id);
  w.Raw(R"(,"corr_id":)");
  w.Int(e.corr_id);
  if (e.sample_count > 0) {
    w.Raw(R"(,"sample_count":)");
    w.Int(e.sample_count);
    w.Raw(R"(,"stall_reason":)");
    w.Int(e.stall_reason);
    w.Raw(R"(,"reason_name":)");
    w.Str(e.reason_name);
  }
  if (!e.metric_name.empty()) {
    w.Raw(R"(,"metric_name":)");
    w.Str(e.metric_name);
    w.Raw(R"(,"metric_value":)");
    w.Int(e.metric_value);
    w.Raw(R"(,"pc_offset":"0x)");
    w.Hex(e.pc_offset);
    w.Char('"');
  }
  w.Raw(R"(,"source_file":)");
  w.Str(e.source_file);
  w.Raw(R"(,"function_name":)");
  w.Str(e.function_name);
  w.Raw(R"(,"source_line":)");
  w.Int(e.source_line);
  w.Char('}');
  w.Finish();
}

void FormatScopeLine(std::string& out, std::string_view type, const ScopeEvent& e) {
  LineWriter w(out);
  Head(w, type, e.pid, e.app, e.session_id);
  w.Raw(R"(,"name":)");
  w.Str(e.name);
  w.Raw(R"(,"tag":)");
  w.Str(e.tag);
  w.Raw(R"(,"ts_ns":)");
  w.Int(e.ts_ns);
  w.Raw(R"(,"user_scope":)");
  w.Str(e.user_scope);
  w.Raw(R"(,"scope_depth":)");
  w.Int(e.scope_depth);
  w.Raw(R"(,"host":)");
  HostObject(w, e.host);
  w.Raw(R"(,"devices":)");
  DeviceArray(w, e.devices);
  w.Char('}');
  w.Finish();
}

void FormatHostObject(std::string& out, const HostSample& host) {
  LineWriter w(out);
  HostObject(w, host);
  w.Finish();
}

void FormatDeviceArray(std::string& out, const std::vector<DeviceSample>& devices) {
  LineWriter w(out);
  DeviceArray(w, devices);
  w.Finish();
}

void FormatStaticDeviceArray(std::string& out, const std::vector<CudaStaticDeviceInfo>& devices) {
  LineWriter w(out);
  StaticDeviceArray(w, devices);
  w.Finish();
}

}  // namespace kovra
