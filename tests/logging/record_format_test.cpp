// Exact lines of every record type, worked out by hand from the line layouts,
// and the number and text formats they share.

#include "logging/record_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "logging/gpu_records.h"
#include "logging/json_check.h"
#include "logging/utf8_reference.h"

namespace kovra {
namespace {

using testing::JsonReader;
using testing::JsonValue;

// The parsed line, or an empty object after recording a failure.
JsonValue MustParse(const std::string& line) {
  std::optional<JsonValue> parsed = JsonReader::Parse(line);
  if (!parsed) {
    ADD_FAILURE() << "not one valid JSON value: " << line;
    return JsonValue{};
  }
  return *std::move(parsed);
}

HostSample Host(double cpu, std::uint64_t used, std::uint64_t total) {
  HostSample host;
  host.cpu_pct = cpu;
  host.ram_used_mib = used;
  host.ram_total_mib = total;
  return host;
}

DeviceSample SampleGpu() {
  DeviceSample d;
  d.id = 1;
  d.name = "Sim GPU";
  d.uuid = "GPU-0011";
  d.vendor = "sim";
  d.pci_bus = 65;
  d.free_mib = 3000;
  d.total_mib = 8000;
  d.used_mib = 5000;
  d.util_gpu = 97;
  d.util_mem = 40;
  d.temp_c = 71;
  d.power_mw = 250000;
  d.clk_gfx = 1800;
  d.clk_sm = 1750;
  d.clk_mem = 9001;
  d.throttle_pwr = true;
  d.throttle_therm = false;
  d.pcie_rx_bw = 123456789012ULL;
  d.pcie_tx_bw = 7;
  d.energy_mj = 18446744073709551615ULL;  // the full unsigned range
  d.lost = true;
  return d;
}

CudaStaticDeviceInfo StaticGpu() {
  CudaStaticDeviceInfo d;
  d.id = 0;
  d.name = "Sim \"A\" 100";
  d.uuid = "GPU-00112233-4455-6677-8899-aabbccddeeff";
  d.compute_major = 8;
  d.compute_minor = 6;
  d.l2_cache_size = 6291456;
  d.shared_mem_per_block = 49152;
  d.regs_per_block = 65536;
  d.multi_processor_count = 84;
  d.warp_size = 32;
  return d;
}

KernelEvent DetailedKernel() {
  KernelEvent k;
  k.pid = 4242;
  k.app = "train";
  k.name = "vecAdd<float, \"x\\y\">";
  k.platform = "cuda";
  k.session_id = "S";
  k.device_id = 0;
  k.stream_id = 7;
  k.start_ns = 1765800000123456789;
  k.end_ns = 1765800000123459999;
  k.api_start_ns = 1765800000123400000;
  k.api_exit_ns = 1765800000123400100;
  k.grid = "(4,1,1)";
  k.block = "(256,1,1)";
  k.has_details = true;
  k.dyn_shared_bytes = 1024;
  k.num_regs = 32;
  k.static_shared_bytes = 18446744073709551615ULL;
  k.local_bytes = 16;
  k.const_bytes = 0;
  k.occupancy = 0.75f;
  k.reg_occupancy = 1.0f;
  k.smem_occupancy = 1.0f / 3.0f;
  k.warp_occupancy = 0.5f;
  k.block_occupancy = 1e-05f;
  k.limiting_resource = "warps";
  k.max_active_blocks = 6;
  k.corr_id = 4294967295U;
  k.local_mem_total = 4096;
  k.cache_config_requested = 3;
  k.cache_config_executed = 15;
  k.shared_mem_executed = 49152;
  k.user_scope = "train|step";
  k.scope_depth = 2;
  k.stack_trace = "main.py:10|model.py:20";
  return k;
}

struct LineCase {
  const char* name;
  std::function<void(std::string&)> format;
  std::string expected;
};

void PrintTo(const LineCase& line_case, std::ostream* os) { *os << line_case.name; }

std::vector<LineCase> LineCases() {
  std::vector<LineCase> cases;

  InitEvent init;
  init.pid = 77;
  init.app = "train";
  init.session_id = "0f1e2d3c-4b5a-4968-8776-655443322110";
  init.log_path = "logs/run1";
  init.ts_ns = 1765800000000000100;
  init.host = Host(12.345, 5120, 16384);
  cases.push_back({"init_empty_lists",
                   [init](std::string& out) { FormatInitLine(out, init, 0); },
                   R"({"type":"init","pid":77,"app":"train","session_id":"0f1e2d3c-4b5a-4968-8776-655443322110",)"
                   R"("log_path":"logs/run1","ts_ns":1765800000000000100,"system_rate_ms":0,)"
                   R"("host":{"cpu_pct":12.3,"ram_used_mib":5120,"ram_total_mib":16384},)"
                   R"("devices":[],"cuda_static_devices":[]})"});

  InitEvent full = init;
  full.host = HostSample{};
  full.devices = std::vector<DeviceSample>{SampleGpu()};
  full.cuda_static_devices = {StaticGpu(), StaticGpu()};
  full.cuda_static_devices[1].id = 1;
  full.cuda_static_devices[1].compute_major = 12;
  full.cuda_static_devices[1].compute_minor = 0;
  cases.push_back({"init_with_devices",
                   [full](std::string& out) { FormatInitLine(out, full, -250); },
                   R"({"type":"init","pid":77,"app":"train","session_id":"0f1e2d3c-4b5a-4968-8776-655443322110",)"
                   R"("log_path":"logs/run1","ts_ns":1765800000000000100,"system_rate_ms":-250,)"
                   R"("host":{"cpu_pct":0.0,"ram_used_mib":0,"ram_total_mib":0},)"
                   R"("devices":[{"id":1,"name":"Sim GPU","uuid":"GPU-0011","vendor":"sim","pci_bus":65,)"
                   R"("used_mib":5000,"free_mib":3000,"total_mib":8000,"util_gpu":97,"util_mem":40,)"
                   R"("temp_c":71,"power_mw":250000,"clk_gfx":1800,"clk_sm":1750,"clk_mem":9001,)"
                   R"("throttle_pwr":1,"throttle_therm":0,"pcie_rx_bw":123456789012,"pcie_tx_bw":7,)"
                   R"("energy_mj":18446744073709551615,"lost":1}],)"
                   R"("cuda_static_devices":[)"
                   R"({"id":0,"name":"Sim \"A\" 100","uuid":"GPU-00112233-4455-6677-8899-aabbccddeeff",)"
                   R"("compute_major":"8","compute_minor":6,"l2_cache_size":6291456,)"
                   R"("shared_mem_per_block":49152,"regs_per_block":65536,"multi_processor_count":84,"warp_size":32},)"
                   R"({"id":1,"name":"Sim \"A\" 100","uuid":"GPU-00112233-4455-6677-8899-aabbccddeeff",)"
                   R"("compute_major":"12","compute_minor":0,"l2_cache_size":6291456,)"
                   R"("shared_mem_per_block":49152,"regs_per_block":65536,"multi_processor_count":84,"warp_size":32}]})"});

  ShutdownEvent shutdown;
  shutdown.pid = 4294967295U;
  shutdown.app = "a\nb";
  shutdown.session_id = "s";
  shutdown.ts_ns = -100;
  cases.push_back({"shutdown", [shutdown](std::string& out) { FormatShutdownLine(out, shutdown); },
                   R"({"type":"shutdown","pid":4294967295,"app":"a\nb","session_id":"s","ts_ns":-100})"});

  RunInfoEvent run;
  run.pid = 12;
  run.app = "trainer";
  run.session_id = "sid";
  run.ts_ns = 1765800000000000100;
  run.rank = 3;
  run.world_size = 8;
  run.local_rank = -1;
  run.host = "node\"7";
  run.run_id = "";
  run.realtime_ns = 1765800000000000100;
  run.steady_ns = 42;
  cases.push_back({"run_info", [run](std::string& out) { FormatRunInfoLine(out, run); },
                   R"({"type":"run_info","pid":12,"app":"trainer","session_id":"sid","ts_ns":1765800000000000100,)"
                   R"("rank":3,"world_size":8,"local_rank":-1,"host":"node\"7","run_id":"",)"
                   R"("realtime_ns":1765800000000000100,"steady_ns":42})"});

  SystemEvent system;
  system.pid = 5;
  system.app = "app";
  system.session_id = "sid";
  system.name = "sampling_start";
  system.ts_ns = 1700000000000000000;
  system.host = Host(99.96, 1, 2);
  for (const char* type : {"system_start", "system_stop", "system_sample"}) {
    cases.push_back({type, [system, type](std::string& out) { FormatSystemLine(out, type, system); },
                     std::string(R"({"type":")") + type +
                         R"(","pid":5,"app":"app","session_id":"sid","name":"sampling_start",)"
                         R"("ts_ns":1700000000000000000,"host":{"cpu_pct":100.0,"ram_used_mib":1,"ram_total_mib":2},)"
                         R"("devices":[]})"});
  }

  const KernelEvent kernel = DetailedKernel();
  cases.push_back({"kernel_with_details", [kernel](std::string& out) { FormatKernelLine(out, kernel); },
                   R"({"type":"kernel_event","pid":4242,"app":"train","session_id":"S",)"
                   R"("name":"vecAdd<float, \"x\\y\">","platform":"cuda","has_details":true,)"
                   R"("device_id":"0","stream_id":"7","stack_trace":"main.py:10|model.py:20",)"
                   R"("user_scope":"train|step","scope_depth":2,"start_ns":1765800000123456789,)"
                   R"("end_ns":1765800000123459999,"api_start_ns":1765800000123400000,)"
                   R"J("api_exit_ns":1765800000123400100,"grid":"(4,1,1)","block":"(256,1,1)",)J"
                   R"("dyn_shared_bytes":1024,"num_regs":32,"static_shared_bytes":18446744073709551615,)"
                   R"("local_bytes":16,"const_bytes":0,"occupancy":0.75,"reg_occupancy":1,)"
                   R"("smem_occupancy":0.333333,"warp_occupancy":0.5,"block_occupancy":1e-05,)"
                   R"("limiting_resource":"warps","max_active_blocks":6,"corr_id":4294967295,)"
                   R"("local_mem_total":4096,"cache_config_requested":3,"cache_config_executed":15,)"
                   R"("shared_mem_executed":49152})"});

  KernelEvent bare;
  bare.pid = 1;
  bare.app = "a";
  bare.name = "k";
  bare.platform = "cuda";
  bare.session_id = "s";
  bare.device_id = 3;
  bare.stream_id = 4294967295U;
  bare.start_ns = 10;
  bare.end_ns = 20;
  bare.scope_depth = -1;
  cases.push_back({"kernel_without_details", [bare](std::string& out) { FormatKernelLine(out, bare); },
                   R"({"type":"kernel_event","pid":1,"app":"a","session_id":"s","name":"k","platform":"cuda",)"
                   R"("has_details":false,"device_id":"3","stream_id":"4294967295","stack_trace":"",)"
                   R"("user_scope":"","scope_depth":-1,"start_ns":10,"end_ns":20,"api_start_ns":0,)"
                   R"("api_exit_ns":0,"grid":"","block":"","dyn_shared_bytes":0,"num_regs":0,)"
                   R"("static_shared_bytes":0,"local_bytes":0,"const_bytes":0,"occupancy":0,)"
                   R"("reg_occupancy":0,"smem_occupancy":0,"warp_occupancy":0,"block_occupancy":0,)"
                   R"("limiting_resource":"","max_active_blocks":0,"corr_id":0,"local_mem_total":0,)"
                   R"("cache_config_requested":0,"cache_config_executed":0,"shared_mem_executed":0})"});

  // A graph kernel: the same line with the graph members appended.
  KernelEvent graph_kernel = bare;
  graph_kernel.graph_id = 7;
  graph_kernel.graph_node_id = (std::uint64_t{1} << 40) + 3;
  cases.push_back({"graph_kernel", [graph_kernel](std::string& out) { FormatKernelLine(out, graph_kernel); },
                   R"({"type":"kernel_event","pid":1,"app":"a","session_id":"s","name":"k","platform":"cuda",)"
                   R"("has_details":false,"device_id":"3","stream_id":"4294967295","stack_trace":"",)"
                   R"("user_scope":"","scope_depth":-1,"start_ns":10,"end_ns":20,"api_start_ns":0,)"
                   R"("api_exit_ns":0,"grid":"","block":"","dyn_shared_bytes":0,"num_regs":0,)"
                   R"("static_shared_bytes":0,"local_bytes":0,"const_bytes":0,"occupancy":0,)"
                   R"("reg_occupancy":0,"smem_occupancy":0,"warp_occupancy":0,"block_occupancy":0,)"
                   R"("limiting_resource":"","max_active_blocks":0,"corr_id":0,"local_mem_total":0,)"
                   R"("cache_config_requested":0,"cache_config_executed":0,"shared_mem_executed":0,)"
                   R"("graph_id":7,"graph_node_id":1099511627779})"});

  MemcpyEvent copy;
  copy.pid = 9;
  copy.app = "a";
  copy.name = "memcpy";
  copy.platform = "cuda";
  copy.session_id = "s";
  copy.device_id = 1;
  copy.stream_id = 13;
  copy.start_ns = 100;
  copy.end_ns = 200;
  copy.api_start_ns = 50;
  copy.api_exit_ns = 60;
  copy.corr_id = 88;
  copy.user_scope = "outer";
  copy.scope_depth = 1;
  copy.stack_trace = "f|g";
  copy.bytes = 1ULL << 40;
  copy.copy_kind = CopyKindName(10);
  copy.src_kind = MemoryKindName(3);
  copy.dst_kind = MemoryKindName(0);
  cases.push_back({"memcpy", [copy](std::string& out) { FormatMemcpyLine(out, copy); },
                   R"({"type":"memcpy_event","pid":9,"app":"a","session_id":"s","name":"memcpy",)"
                   R"("platform":"cuda","device_id":"1","stream_id":"13","stack_trace":"f|g",)"
                   R"("user_scope":"outer","scope_depth":1,"start_ns":100,"end_ns":200,)"
                   R"("api_start_ns":50,"api_exit_ns":60,"corr_id":88,"bytes":1099511627776,)"
                   R"("copy_kind":"PtoP","src_kind":"Device","dst_kind":"Unknown"})"});

  MemsetEvent set;
  set.pid = 9;
  set.app = "a";
  set.name = "memset";
  set.platform = "cuda";
  set.session_id = "s";
  set.device_id = 0;
  set.stream_id = 0;
  set.start_ns = 1;
  set.end_ns = 2;
  set.corr_id = 3;
  set.bytes = 4096;
  cases.push_back({"memset", [set](std::string& out) { FormatMemsetLine(out, set); },
                   R"({"type":"memset_event","pid":9,"app":"a","session_id":"s","name":"memset",)"
                   R"("platform":"cuda","device_id":"0","stream_id":"0","stack_trace":"","user_scope":"",)"
                   R"("scope_depth":0,"start_ns":1,"end_ns":2,"api_start_ns":0,"api_exit_ns":0,)"
                   R"("corr_id":3,"bytes":4096})"});

  // A 64-bit address in hexadecimal; a memory kind without a name as its number.
  MemoryEvent memory;
  memory.pid = 9;
  memory.app = "a";
  memory.session_id = "s";
  memory.ts_ns = 5;
  memory.op = "free";
  memory.address = 0x7f00deadbeef0000ull;
  memory.bytes = 1 << 20;
  memory.memory_kind = MemoryEventKindName(42);
  memory.device_id = 1;
  memory.stream_id = 14;
  memory.pool = "local";
  memory.api_name = "cudaFreeAsync";
  memory.user_scope = "step|cudaFreeAsync";
  memory.scope_depth = 1;
  memory.stack_trace = "f|g";
  memory.corr_id = 7;
  cases.push_back({"memory", [memory](std::string& out) { FormatMemoryLine(out, memory); },
                   R"({"type":"memory_event","pid":9,"app":"a","session_id":"s","ts_ns":5,"op":"free",)"
                   R"("address":"0x7f00deadbeef0000","bytes":1048576,"memory_kind":"42","device_id":"1",)"
                   R"("stream_id":"14","pool":"local","api_name":"cudaFreeAsync","user_scope":"step|cudaFreeAsync",)"
                   R"("scope_depth":1,"stack_trace":"f|g","corr_id":7})"});

  ProfileSampleEvent sample;
  sample.pid = 2;
  sample.app = "a";
  sample.session_id = "s";
  sample.ts_ns = 1000;
  sample.device_id = 0;
  sample.corr_id = -1;
  sample.source_file = "C:\\src\\k.cu";
  sample.function_name = "_Z6kernelPf";
  sample.source_line = 42;
  const std::string head = R"({"type":"profile_sample","pid":2,"app":"a","session_id":"s","ts_ns":1000,"device_id":0,"corr_id":-1)";
  const std::string tail = R"(,"source_file":"C:\\src\\k.cu","function_name":"_Z6kernelPf","source_line":42})";
  cases.push_back({"profile_sample_plain", [sample](std::string& out) { FormatProfileSampleLine(out, sample); },
                   head + tail});
  ProfileSampleEvent stall = sample;
  stall.sample_count = 5;
  stall.stall_reason = 12;
  stall.reason_name = "smsp__pcsamp_warps_issue_stalled_long_scoreboard";
  const std::string stall_group = R"(,"sample_count":5,"stall_reason":12,"reason_name":"smsp__pcsamp_warps_issue_stalled_long_scoreboard")";
  cases.push_back({"profile_sample_stall", [stall](std::string& out) { FormatProfileSampleLine(out, stall); },
                   head + stall_group + tail});
  ProfileSampleEvent metric = sample;
  metric.metric_name = "smsp__sass_inst_executed";
  metric.metric_value = 18446744073709551615ULL;
  metric.pc_offset = 6688;
  cases.push_back({"profile_sample_metric", [metric](std::string& out) { FormatProfileSampleLine(out, metric); },
                   head + R"(,"metric_name":"smsp__sass_inst_executed","metric_value":18446744073709551615,"pc_offset":"0x1a20")" + tail});
  ProfileSampleEvent both = metric;
  both.sample_count = 5;
  both.stall_reason = 12;
  both.reason_name = stall.reason_name;
  both.pc_offset = 0;
  cases.push_back({"profile_sample_both", [both](std::string& out) { FormatProfileSampleLine(out, both); },
                   head + stall_group + R"(,"metric_name":"smsp__sass_inst_executed","metric_value":18446744073709551615,"pc_offset":"0x0")" + tail});

  ScopeEvent scope;
  scope.scope_id = 987654321;
  scope.pid = 3;
  scope.app = "a";
  scope.session_id = "s";
  scope.name = "step";
  scope.tag = "epoch=0";
  scope.ts_ns = 500;
  scope.host = Host(0.05, 10, 20);
  scope.devices = std::vector<DeviceSample>{SampleGpu()};
  scope.user_scope = "train|step";
  scope.scope_depth = 2;
  for (const char* type : {"scope_begin", "scope_end"}) {
    cases.push_back({type, [scope, type](std::string& out) { FormatScopeLine(out, type, scope); },
                     std::string(R"({"type":")") + type +
                         R"(","pid":3,"app":"a","session_id":"s","name":"step","tag":"epoch=0",)"
                         R"("ts_ns":500,"user_scope":"train|step","scope_depth":2,)"
                         R"("host":{"cpu_pct":0.1,"ram_used_mib":10,"ram_total_mib":20},)"
                         R"("devices":[{"id":1,"name":"Sim GPU","uuid":"GPU-0011","vendor":"sim","pci_bus":65,)"
                         R"("used_mib":5000,"free_mib":3000,"total_mib":8000,"util_gpu":97,"util_mem":40,)"
                         R"("temp_c":71,"power_mw":250000,"clk_gfx":1800,"clk_sm":1750,"clk_mem":9001,)"
                         R"("throttle_pwr":1,"throttle_therm":0,"pcie_rx_bw":123456789012,"pcie_tx_bw":7,)"
                         R"("energy_mj":18446744073709551615,"lost":1}]})"});
  }
  return cases;
}

class RecordLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(RecordLineTest, MatchesLayoutByteForByte) {
  std::string line = "stale";  // formatters append; the caller clears
  line.clear();
  GetParam().format(line);
  EXPECT_EQ(line, GetParam().expected);
  EXPECT_EQ(MustParse(line).kind, JsonValue::Kind::kObject);
}

INSTANTIATE_TEST_SUITE_P(AllRecords, RecordLineTest, ::testing::ValuesIn(LineCases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A batch that reuses one buffer writes lines over the stale bytes of earlier
// ones: the bytes must be those of the appending writer, whatever lay there,
// whether the buffer had room or had to grow, and nothing after the line may
// be taken for part of it.
TEST(RecordLineTest, LineWrittenInPlaceMatchesTheAppendedOne) {
  ProfileSampleEvent plain;
  plain.pid = 2;
  plain.app = "a";
  plain.session_id = "s";
  plain.ts_ns = 1000;
  plain.corr_id = -1;
  plain.sample_count = 5;
  plain.reason_name = "smsp__pcsamp_warps_issue_stalled_long_scoreboard";
  plain.source_file = "C:\\src\\k.cu";
  plain.function_name = "_Z6kernelPf";
  plain.source_line = 42;
  ProfileSampleEvent long_texts;
  long_texts.function_name = std::string(255, 'f');
  long_texts.source_file = std::string(255, '\x01');  // escaped: six bytes each
  long_texts.metric_name = "smsp__sass_inst_executed";
  long_texts.pc_offset = 0x1a20;
  std::string expected_plain;
  FormatProfileSampleLine(expected_plain, plain);
  expected_plain += '\n';
  std::string expected_long;
  FormatProfileSampleLine(expected_long, long_texts);
  expected_long += '\n';

  std::string batch(4096, '#');  // stale bytes throughout
  const std::size_t first = WriteProfileSampleLineAt(batch, 0, plain);
  EXPECT_EQ(batch.substr(0, first), expected_plain);
  EXPECT_EQ(batch.size(), 4096u);  // room enough: neither grown nor cut
  EXPECT_EQ(batch[first], '#');

  // No room left: the buffer grows, the line is whole, earlier lines stay.
  batch.resize(first + 10);
  const std::size_t second = WriteProfileSampleLineAt(batch, first, long_texts);
  EXPECT_EQ(batch.substr(first, second - first), expected_long);
  EXPECT_GE(batch.size(), second);
  EXPECT_EQ(batch.substr(0, first), expected_plain);
}

// The batch writer assembles a line from the session's head, formatted once,
// and texts escaped once per program location: its bytes must be the
// one-record writer's for texts that need escaping, whether a text comes
// escaped or bare.
TEST(RecordLineTest, LineFromPiecesMatchesTheOneRecordWriter) {
  const std::vector<std::string> texts = {
      "",
      "plain",
      "say \"hi\"",                          // quotes
      "C:\\src\\k.cu",                        // backslashes
      std::string("nul\0tab\tnl\ncr\r\x01\x1f\x7f", 18),  // control characters
      "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80",       // two-, three- and four-byte characters
      "\xff\xfe bad \xc3",                     // not UTF-8
      "</script>\u2028",
  };
  std::string batch;
  std::size_t used = 0;
  std::string expected;
  std::string head;
  for (const std::string& app : texts) {
    ProfileSampleEvent event;
    event.pid = 4242;
    event.app = app;
    event.session_id = "0f1e2d3c-\"\\-" + app;
    head.clear();
    FormatProfileSampleHead(head, event);
    for (std::size_t f = 0; f < texts.size(); ++f) {
      const std::string& function = texts[f];
      const std::string& file = texts[(f + 3) % texts.size()];
      event.ts_ns = -7;
      event.device_id = 3;
      event.corr_id = -1;
      event.sample_count = function.empty() ? 0 : 9;
      event.stall_reason = 4;
      event.reason_name = app;
      event.metric_name = file.empty() ? "" : "smsp__sass_inst_executed";
      event.metric_value = 77;
      event.pc_offset = 0x30;
      event.function_name = function;
      event.source_file = file;
      event.source_line = 12;
      std::string line;
      FormatProfileSampleLine(line, event);
      line += '\n';
      const std::size_t start = expected.size();
      expected += line;
      std::string function_json;
      AppendJsonQuoted(function_json, function);
      std::string file_json;
      AppendJsonQuoted(file_json, file);
      ProfileSamplePieces pieces;
      pieces.ts_ns = event.ts_ns;
      pieces.device_id = event.device_id;
      pieces.corr_id = event.corr_id;
      pieces.sample_count = event.sample_count;
      pieces.stall_reason = event.stall_reason;
      pieces.reason_name.text = event.reason_name;
      pieces.metric_name.text = event.metric_name;
      pieces.metric_value = event.metric_value;
      pieces.pc_offset = event.pc_offset;
      pieces.source_line = event.source_line;
      // Escaped ahead, as a kept location hands them over.
      pieces.function_name = {function, function_json};
      pieces.source_file = {file, file_json};
      used = WriteProfileSampleLineAt(batch, used, head, pieces);
      EXPECT_EQ(batch.substr(start, used - start), line) << "escaped ahead: app " << app << ", function " << function;
      // Bare, as a sample without a kept location hands them over.
      expected += line;
      pieces.function_name = {function, {}};
      pieces.source_file = {file, {}};
      used = WriteProfileSampleLineAt(batch, used, head, pieces);
      EXPECT_EQ(batch.substr(start + line.size(), used - start - line.size()), line)
          << "bare: app " << app << ", function " << function;
      EXPECT_EQ(MustParse(line.substr(0, line.size() - 1)).kind, JsonValue::Kind::kObject);
    }
  }
  EXPECT_EQ(batch.substr(0, used), expected);
}

TEST(RecordLineTest, MemberCountsAreFixed) {
  std::string line;
  FormatKernelLine(line, KernelEvent{});
  EXPECT_EQ(MustParse(line).members.size(), 35u);
  line.clear();
  FormatMemsetLine(line, MemsetEvent{});
  EXPECT_EQ(MustParse(line).members.size(), 17u);
  line.clear();
  FormatMemcpyLine(line, MemcpyEvent{});
  EXPECT_EQ(MustParse(line).members.size(), 20u);
  line.clear();
  FormatProfileSampleLine(line, ProfileSampleEvent{});
  EXPECT_EQ(MustParse(line).Keys(),
            (std::vector<std::string>{"type", "pid", "app", "session_id", "ts_ns", "device_id",
                                      "corr_id", "source_file", "function_name", "source_line"}));
}

struct FloatCase {
  float value;
  const char* text;
};

class OccupancyFormatTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(OccupancyFormatTest, SixSignificantDigits) {
  KernelEvent k;
  k.occupancy = GetParam().value;
  std::string line;
  FormatKernelLine(line, k);
  const JsonValue parsed = MustParse(line);
  EXPECT_EQ(parsed.Text("occupancy"), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, OccupancyFormatTest,
    ::testing::Values(FloatCase{0.75f, "0.75"}, FloatCase{1.0f, "1"}, FloatCase{1.0f / 3.0f, "0.333333"},
                      FloatCase{0.5f, "0.5"}, FloatCase{1e-05f, "1e-05"}, FloatCase{0.0001f, "0.0001"},
                      FloatCase{123456789.0f, "1.23457e+08"}, FloatCase{-0.25f, "-0.25"},
                      FloatCase{0.8333333f, "0.833333"}, FloatCase{0.0f, "0"}, FloatCase{-0.0f, "-0"},
                      // JSON cannot spell these; null keeps the line parseable.
                      FloatCase{std::numeric_limits<float>::quiet_NaN(), "null"},
                      FloatCase{std::numeric_limits<float>::infinity(), "null"}));

struct CpuCase {
  double value;
  const char* text;
};

class CpuPercentFormatTest : public ::testing::TestWithParam<CpuCase> {};

TEST_P(CpuPercentFormatTest, FixedWithOneDecimal) {
  std::string out;
  FormatHostObject(out, Host(GetParam().value, 0, 0));
  EXPECT_EQ(out, std::string(R"({"cpu_pct":)") + GetParam().text + R"(,"ram_used_mib":0,"ram_total_mib":0})");
}

INSTANTIATE_TEST_SUITE_P(Values, CpuPercentFormatTest,
                         ::testing::Values(CpuCase{0.0, "0.0"}, CpuCase{12.5, "12.5"}, CpuCase{12.345, "12.3"},
                                           CpuCase{99.96, "100.0"}, CpuCase{100.0, "100.0"},
                                           CpuCase{0.04, "0.0"}, CpuCase{250.0, "250.0"},
                                           CpuCase{-3.25, "-3.2"},
                                           CpuCase{std::nan(""), "null"}));

struct KindCase {
  std::uint32_t code;
  const char* copy;
  const char* memory;
};

class KindNameTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(KindNameTest, CodeToText) {
  EXPECT_EQ(CopyKindName(GetParam().code), GetParam().copy);
  EXPECT_EQ(MemoryKindName(GetParam().code), GetParam().memory);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, KindNameTest,
    ::testing::Values(KindCase{0, "Unknown", "Unknown"}, KindCase{1, "HtoD", "Pageable"},
                      KindCase{2, "DtoH", "Pinned"}, KindCase{3, "HtoA", "Device"},
                      KindCase{4, "AtoH", "Array"}, KindCase{5, "AtoA", "Managed"},
                      KindCase{6, "AtoD", "DeviceStatic"}, KindCase{7, "DtoA", "ManagedStatic"},
                      KindCase{8, "DtoD", "Unknown"}, KindCase{9, "HtoH", "Unknown"},
                      KindCase{10, "PtoP", "Unknown"}, KindCase{11, "Unknown", "Unknown"},
                      KindCase{0x7fffffff, "Unknown", "Unknown"},
                      KindCase{0xffffffff, "Unknown", "Unknown"}));

TEST(RecordLineTest, HostileTextsKeepTheLineWholeAndValid) {
  const std::string hostile = std::string("q\"b\\n\nr\r\x01\x1f\xc3\xa9\0z\xff\xed\xa0\x80\xf0\x9f", 19) +
                              std::string(10000, 'x') + "\xe6\x97";
  ScopeEvent scope;
  scope.app = hostile;
  scope.name = hostile;
  scope.tag = hostile;
  scope.user_scope = hostile + "|" + hostile;
  std::string line;
  FormatScopeLine(line, "scope_begin", scope);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(testing::IsStrictUtf8(line));
  const JsonValue parsed = MustParse(line);
  ASSERT_EQ(parsed.Keys().size(), 11u);
  // Ill-formed bytes come back as U+FFFD, everything else as it was.
  const std::string kept = testing::ReplaceInvalidUtf8(hostile);
  EXPECT_EQ(parsed.members[4].value.text, kept);
  EXPECT_EQ(parsed.members[5].value.text, kept);
  EXPECT_EQ(parsed.members[7].value.text, kept + "|" + kept);
}

}  // namespace
}  // namespace kovra
