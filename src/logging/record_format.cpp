#include "logging/record_format.h"

#include <charconv>
#include <cmath>
#include <concepts>

#include "logging/json.h"

// Each line is appended piece by piece: a key with its punctuation as one
// literal, then the value. Integers and floats go through std::to_chars, so a
// line costs no allocation beyond the caller's buffer and no locale lookups.

namespace kovra {
namespace {

template <std::integral T>
void Int(std::string& out, T value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
  (void)ec;  // 24 characters hold every 64-bit integer
  out.append(digits, end);
}

// A number between double quotes.
template <std::integral T>
void QuotedInt(std::string& out, T value) {
  out.push_back('"');
  Int(out, value);
  out.push_back('"');
}

void Str(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendJsonEscaped(out, text);
  out.push_back('"');
}

void Word(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void Digit(std::string& out, bool value) { out.push_back(value ? '1' : '0'); }

// JSON has no spelling for NaN or infinity; null keeps the line parseable.
bool NonFinite(std::string& out, double value) {
  if (std::isfinite(value)) return false;
  out.append("null");
  return true;
}

// Six significant digits, general notation, trailing zeros dropped.
void Float(std::string& out, float value) {
  // Occupancies are very often exactly 0 or 1; skip the general conversion.
  if (value == 0.0f && !std::signbit(value)) {
    out.push_back('0');
    return;
  }
  if (value == 1.0f) {
    out.push_back('1');
    return;
  }
  if (NonFinite(out, static_cast<double>(value))) return;
  char digits[32];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value,
                                 std::chars_format::general, 6);
  (void)ec;
  out.append(digits, end);
}

// Fixed notation with one decimal.
void Fixed1(std::string& out, double value) {
  if (NonFinite(out, value)) return;
  char digits[400];  // room for the largest finite double in fixed notation
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value,
                                 std::chars_format::fixed, 1);
  (void)ec;
  out.append(digits, end);
}

void Hex(std::string& out, std::uint32_t value) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value, 16);
  (void)ec;
  out.append(digits, end);
}

// "type", "pid", "app", "session_id": the head shared by every record.
void Head(std::string& out, std::string_view type, std::uint32_t pid, std::string_view app,
          std::string_view session_id) {
  out.append(R"({"type":)");
  Str(out, type);
  out.append(R"(,"pid":)");
  Int(out, pid);
  out.append(R"(,"app":)");
  Str(out, app);
  out.append(R"(,"session_id":)");
  Str(out, session_id);
}

// The members the copy and set lines share, from "name" to "corr_id".
template <typename Event>
void TransferBody(std::string& out, const Event& e) {
  out.append(R"(,"name":)");
  Str(out, e.name);
  out.append(R"(,"platform":)");
  Str(out, e.platform);
  out.append(R"(,"device_id":)");
  QuotedInt(out, e.device_id);
  out.append(R"(,"stream_id":)");
  QuotedInt(out, e.stream_id);
  out.append(R"(,"stack_trace":)");
  Str(out, e.stack_trace);
  out.append(R"(,"user_scope":)");
  Str(out, e.user_scope);
  out.append(R"(,"scope_depth":)");
  Int(out, e.scope_depth);
  out.append(R"(,"start_ns":)");
  Int(out, e.start_ns);
  out.append(R"(,"end_ns":)");
  Int(out, e.end_ns);
  out.append(R"(,"api_start_ns":)");
  Int(out, e.api_start_ns);
  out.append(R"(,"api_exit_ns":)");
  Int(out, e.api_exit_ns);
  out.append(R"(,"corr_id":)");
  Int(out, e.corr_id);
  out.append(R"(,"bytes":)");
  Int(out, e.bytes);
}

}  // namespace

void FormatHostObject(std::string& out, const HostSample& host) {
  out.append(R"({"cpu_pct":)");
  Fixed1(out, host.cpu_pct);
  out.append(R"(,"ram_used_mib":)");
  Int(out, host.ram_used_mib);
  out.append(R"(,"ram_total_mib":)");
  Int(out, host.ram_total_mib);
  out.push_back('}');
}

void FormatDeviceArray(std::string& out, const std::vector<DeviceSample>& devices) {
  out.push_back('[');
  bool first = true;
  for (const DeviceSample& d : devices) {
    if (!first) out.push_back(',');
    first = false;
    out.append(R"({"id":)");
    Int(out, d.id);
    out.append(R"(,"name":)");
    Str(out, d.name);
    out.append(R"(,"uuid":)");
    Str(out, d.uuid);
    out.append(R"(,"vendor":)");
    Str(out, d.vendor);
    out.append(R"(,"pci_bus":)");
    Int(out, d.pci_bus);
    out.append(R"(,"used_mib":)");
    Int(out, d.used_mib);
    out.append(R"(,"free_mib":)");
    Int(out, d.free_mib);
    out.append(R"(,"total_mib":)");
    Int(out, d.total_mib);
    out.append(R"(,"util_gpu":)");
    Int(out, d.util_gpu);
    out.append(R"(,"util_mem":)");
    Int(out, d.util_mem);
    out.append(R"(,"temp_c":)");
    Int(out, d.temp_c);
    out.append(R"(,"power_mw":)");
    Int(out, d.power_mw);
    out.append(R"(,"clk_gfx":)");
    Int(out, d.clk_gfx);
    out.append(R"(,"clk_sm":)");
    Int(out, d.clk_sm);
    out.append(R"(,"clk_mem":)");
    Int(out, d.clk_mem);
    out.append(R"(,"throttle_pwr":)");
    Digit(out, d.throttle_pwr);
    out.append(R"(,"throttle_therm":)");
    Digit(out, d.throttle_therm);
    out.append(R"(,"pcie_rx_bw":)");
    Int(out, d.pcie_rx_bw);
    out.append(R"(,"pcie_tx_bw":)");
    Int(out, d.pcie_tx_bw);
    out.push_back('}');
  }
  out.push_back(']');
}

void FormatStaticDeviceArray(std::string& out, const std::vector<CudaStaticDeviceInfo>& devices) {
  out.push_back('[');
  bool first = true;
  for (const CudaStaticDeviceInfo& d : devices) {
    if (!first) out.push_back(',');
    first = false;
    out.append(R"({"id":)");
    Int(out, d.id);
    out.append(R"(,"name":)");
    Str(out, d.name);
    out.append(R"(,"uuid":)");
    Str(out, d.uuid);
    // The major version is a string and the minor a number; parsers of the
    // log files rely on this layout.
    out.append(R"(,"compute_major":)");
    QuotedInt(out, d.compute_major);
    out.append(R"(,"compute_minor":)");
    Int(out, d.compute_minor);
    out.append(R"(,"l2_cache_size":)");
    Int(out, d.l2_cache_size);
    out.append(R"(,"shared_mem_per_block":)");
    Int(out, d.shared_mem_per_block);
    out.append(R"(,"regs_per_block":)");
    Int(out, d.regs_per_block);
    out.append(R"(,"multi_processor_count":)");
    Int(out, d.multi_processor_count);
    out.append(R"(,"warp_size":)");
    Int(out, d.warp_size);
    out.push_back('}');
  }
  out.push_back(']');
}

void FormatInitLine(std::string& out, const InitEvent& e, std::int32_t system_rate_ms) {
  Head(out, "init", e.pid, e.app, e.session_id);
  out.append(R"(,"log_path":)");
  Str(out, e.log_path);
  out.append(R"(,"ts_ns":)");
  Int(out, e.ts_ns);
  out.append(R"(,"system_rate_ms":)");
  Int(out, system_rate_ms);
  out.append(R"(,"host":)");
  FormatHostObject(out, e.host);
  out.append(R"(,"devices":)");
  FormatDeviceArray(out, e.devices);
  out.append(R"(,"cuda_static_devices":)");
  FormatStaticDeviceArray(out, e.cuda_static_devices);
  out.push_back('}');
}

void FormatShutdownLine(std::string& out, const ShutdownEvent& e) {
  Head(out, "shutdown", e.pid, e.app, e.session_id);
  out.append(R"(,"ts_ns":)");
  Int(out, e.ts_ns);
  out.push_back('}');
}

void FormatSystemLine(std::string& out, std::string_view type, const SystemEvent& e) {
  Head(out, type, e.pid, e.app, e.session_id);
  out.append(R"(,"name":)");
  Str(out, e.name);
  out.append(R"(,"ts_ns":)");
  Int(out, e.ts_ns);
  out.append(R"(,"host":)");
  FormatHostObject(out, e.host);
  out.append(R"(,"devices":)");
  FormatDeviceArray(out, e.devices);
  out.push_back('}');
}

void FormatKernelLine(std::string& out, const KernelEvent& e) {
  Head(out, "kernel_event", e.pid, e.app, e.session_id);
  out.append(R"(,"name":)");
  Str(out, e.name);
  out.append(R"(,"platform":)");
  Str(out, e.platform);
  out.append(R"(,"has_details":)");
  Word(out, e.has_details);
  out.append(R"(,"device_id":)");
  QuotedInt(out, e.device_id);
  out.append(R"(,"stream_id":)");
  QuotedInt(out, e.stream_id);
  out.append(R"(,"stack_trace":)");
  Str(out, e.stack_trace);
  out.append(R"(,"user_scope":)");
  Str(out, e.user_scope);
  out.append(R"(,"scope_depth":)");
  Int(out, e.scope_depth);
  out.append(R"(,"start_ns":)");
  Int(out, e.start_ns);
  out.append(R"(,"end_ns":)");
  Int(out, e.end_ns);
  out.append(R"(,"api_start_ns":)");
  Int(out, e.api_start_ns);
  out.append(R"(,"api_exit_ns":)");
  Int(out, e.api_exit_ns);
  out.append(R"(,"grid":)");
  Str(out, e.grid);
  out.append(R"(,"block":)");
  Str(out, e.block);
  out.append(R"(,"dyn_shared_bytes":)");
  Int(out, e.dyn_shared_bytes);
  out.append(R"(,"num_regs":)");
  Int(out, e.num_regs);
  out.append(R"(,"static_shared_bytes":)");
  Int(out, e.static_shared_bytes);
  out.append(R"(,"local_bytes":)");
  Int(out, e.local_bytes);
  out.append(R"(,"const_bytes":)");
  Int(out, e.const_bytes);
  out.append(R"(,"occupancy":)");
  Float(out, e.occupancy);
  out.append(R"(,"reg_occupancy":)");
  Float(out, e.reg_occupancy);
  out.append(R"(,"smem_occupancy":)");
  Float(out, e.smem_occupancy);
  out.append(R"(,"warp_occupancy":)");
  Float(out, e.warp_occupancy);
  out.append(R"(,"block_occupancy":)");
  Float(out, e.block_occupancy);
  out.append(R"(,"limiting_resource":)");
  Str(out, e.limiting_resource);
  out.append(R"(,"max_active_blocks":)");
  Int(out, e.max_active_blocks);
  out.append(R"(,"corr_id":)");
  Int(out, e.corr_id);
  out.append(R"(,"local_mem_total":)");
  Int(out, e.local_mem_total);
  out.append(R"(,"cache_config_requested":)");
  Int(out, static_cast<unsigned>(e.cache_config_requested));
  out.append(R"(,"cache_config_executed":)");
  Int(out, static_cast<unsigned>(e.cache_config_executed));
  out.append(R"(,"shared_mem_executed":)");
  Int(out, e.shared_mem_executed);
  out.push_back('}');
}

void FormatMemcpyLine(std::string& out, const MemcpyEvent& e) {
  Head(out, "memcpy_event", e.pid, e.app, e.session_id);
  TransferBody(out, e);
  out.append(R"(,"copy_kind":)");
  Str(out, e.copy_kind);
  out.append(R"(,"src_kind":)");
  Str(out, e.src_kind);
  out.append(R"(,"dst_kind":)");
  Str(out, e.dst_kind);
  out.push_back('}');
}

void FormatMemsetLine(std::string& out, const MemsetEvent& e) {
  Head(out, "memset_event", e.pid, e.app, e.session_id);
  TransferBody(out, e);
  out.push_back('}');
}

void FormatProfileSampleLine(std::string& out, const ProfileSampleEvent& e) {
  Head(out, "profile_sample", e.pid, e.app, e.session_id);
  out.append(R"(,"ts_ns":)");
  Int(out, e.ts_ns);
  out.append(R"(,"device_id":)");
  Int(out, e.device_id);
  out.append(R"(,"corr_id":)");
  Int(out, e.corr_id);
  if (e.sample_count > 0) {
    out.append(R"(,"sample_count":)");
    Int(out, e.sample_count);
    out.append(R"(,"stall_reason":)");
    Int(out, e.stall_reason);
    out.append(R"(,"reason_name":)");
    Str(out, e.reason_name);
  }
  if (!e.metric_name.empty()) {
    out.append(R"(,"metric_name":)");
    Str(out, e.metric_name);
    out.append(R"(,"metric_value":)");
    Int(out, e.metric_value);
    out.append(R"(,"pc_offset":"0x)");
    Hex(out, e.pc_offset);
    out.push_back('"');
  }
  out.append(R"(,"source_file":)");
  Str(out, e.source_file);
  out.append(R"(,"function_name":)");
  Str(out, e.function_name);
  out.append(R"(,"source_line":)");
  Int(out, e.source_line);
  out.push_back('}');
}

void FormatScopeLine(std::string& out, std::string_view type, const ScopeEvent& e) {
  Head(out, type, e.pid, e.app, e.session_id);
  out.append(R"(,"name":)");
  Str(out, e.name);
  out.append(R"(,"tag":)");
  Str(out, e.tag);
  out.append(R"(,"ts_ns":)");
  Int(out, e.ts_ns);
  out.append(R"(,"user_scope":)");
  Str(out, e.user_scope);
  out.append(R"(,"scope_depth":)");
  Int(out, e.scope_depth);
  out.append(R"(,"host":)");
  FormatHostObject(out, e.host);
  out.append(R"(,"devices":)");
  FormatDeviceArray(out, e.devices);
  out.push_back('}');
}

}  // namespace kovra
