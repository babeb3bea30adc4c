// Lines per second of the hot record writers, formatting alone and formatting
// plus the channel write, each against a plain buffered fwrite of the same
// bytes measured in the same run. After the run a table of ratios is printed:
// ratio = processor time per line of the benchmark / processor time per line
// of its fwrite baseline (1.0 = as fast as fwrite alone; lower is faster).
// Processor time, system time included, keeps the ratios steady on a shared
// machine; all four compared benchmarks run on one thread.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "logging/json.h"
#include "logging/logger.h"
#include "logging/record_format.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// tmpfs when there is one, so the figures measure our code and not the disk;
// both sides of every ratio write to the same place.
std::string ScratchDir() {
  static const std::string dir = [] {
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (root / "kovra-bench-XXXXXX").string();
    return std::string(::mkdtemp(pattern.data()));
  }();
  return dir;
}

KernelEvent TypicalKernel() {
  KernelEvent k;
  k.pid = 31337;
  k.app = "trainer";
  k.name = "void gemm_kernel<float, 128, 64>(float const*, float const*, float*, int, int, int)";
  k.platform = "cuda";
  k.session_id = "6f1c2a9e-3b7d-4c1a-9e2f-0a1b2c3d4e5f";
  k.device_id = 0;
  k.stream_id = 7;
  k.start_ns = 1765800000123456700;
  k.end_ns = 1765800000123987600;
  k.api_start_ns = 1765800000123400000;
  k.api_exit_ns = 1765800000123412300;
  k.grid = "(256,4,1)";
  k.block = "(128,1,1)";
  k.has_details = true;
  k.dyn_shared_bytes = 16384;
  k.num_regs = 64;
  k.static_shared_bytes = 8192;
  k.local_bytes = 0;
  k.occupancy = 0.5f;
  k.reg_occupancy = 0.5f;
  k.smem_occupancy = 0.75f;
  k.warp_occupancy = 1.0f;
  k.block_occupancy = 1.0f;
  k.limiting_resource = "registers";
  k.max_active_blocks = 4;
  k.corr_id = 123456;
  k.local_mem_total = 0;
  k.cache_config_requested = 1;
  k.cache_config_executed = 1;
  k.shared_mem_executed = 49152;
  k.user_scope = "train|epoch|step|forward";
  k.scope_depth = 4;
  k.stack_trace = "train.py:120 main|model.py:88 forward|layers.py:42 linear";
  return k;
}

// The same kernel with names outside ASCII: Cyrillic and CJK (2 and 3 bytes a
// character) and one 4-byte character, so the escaper's slower path for bytes
// of 0x80 and above is what is measured.
KernelEvent NonAsciiKernel() {
  KernelEvent k = TypicalKernel();
  k.name = "void свёртка_ядро<float, 128, 64>(float const*, float*) /* 畳み込み 🚀 */";
  k.user_scope = "обучение|эпоха|шаг|прямой проход";
  return k;
}

ScopeEvent TypicalScope() {
  ScopeEvent s;
  s.scope_id = 42;
  s.pid = 31337;
  s.app = "trainer";
  s.session_id = "6f1c2a9e-3b7d-4c1a-9e2f-0a1b2c3d4e5f";
  s.name = "forward";
  s.tag = "epoch=3 step=1207";
  s.ts_ns = 1765800000123456700;
  s.host.cpu_pct = 37.5;
  s.host.ram_used_mib = 23456;
  s.host.ram_total_mib = 64312;
  s.user_scope = "train|epoch|step|forward";
  s.scope_depth = 4;
  return s;
}

template <typename Format>
void FormatOnly(benchmark::State& state, Format format) {
  std::string line;
  for (auto _ : state) {
    line.clear();
    format(line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size() + 1));
}

template <typename Write>
void ThroughLogger(benchmark::State& state, Write write) {
  const std::string base = ScratchDir() + "/logger";
  {
    Logger logger;
    LoggerOptions options;
    options.base_path = base;
    logger.Open(options);
    for (auto _ : state) write(logger);
  }
  state.SetItemsProcessed(state.iterations());
  for (const char* channel : {"device", "scope", "system"})
    for (int i = 0; fs::remove(base + "." + channel + "." + std::to_string(i) + ".log"); ++i) {
    }
}

// The same bytes through a default-buffered stdio file opened for appending.
void FwriteBaseline(benchmark::State& state, const std::string& line) {
  const std::string path = ScratchDir() + "/fwrite.log";
  std::FILE* file = std::fopen(path.c_str(), "a");
  for (auto _ : state) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
  }
  std::fclose(file);
  fs::remove(path);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size() + 1));
}

std::string KernelLine() {
  std::string line;
  FormatKernelLine(line, TypicalKernel());
  return line;
}

std::string ScopeLine() {
  std::string line;
  FormatScopeLine(line, "scope_begin", TypicalScope());
  return line;
}

void BM_FormatKernel(benchmark::State& state) {
  const KernelEvent kernel = TypicalKernel();
  FormatOnly(state, [&](std::string& out) { FormatKernelLine(out, kernel); });
}
void BM_LogKernel(benchmark::State& state) {
  const KernelEvent kernel = TypicalKernel();
  ThroughLogger(state, [&](Logger& logger) { logger.LogKernel(kernel); });
}
void BM_FwriteKernelLine(benchmark::State& state) { FwriteBaseline(state, KernelLine()); }

std::string NonAsciiKernelLine() {
  std::string line;
  FormatKernelLine(line, NonAsciiKernel());
  return line;
}

void BM_FormatKernelNonAscii(benchmark::State& state) {
  const KernelEvent kernel = NonAsciiKernel();
  FormatOnly(state, [&](std::string& out) { FormatKernelLine(out, kernel); });
}
void BM_FwriteKernelNonAsciiLine(benchmark::State& state) { FwriteBaseline(state, NonAsciiKernelLine()); }

// The escaper alone on one kernel name, into a buffer that never grows.
void EscapeName(benchmark::State& state, const std::string& name) {
  std::string out(kMaxJsonEscapeGrowth * name.size(), '\0');
  for (auto _ : state) {
    char* const end = WriteJsonEscaped(out.data(), name);
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(name.size()));
}
void BM_EscapeAsciiName(benchmark::State& state) { EscapeName(state, TypicalKernel().name); }
void BM_EscapeNonAsciiName(benchmark::State& state) { EscapeName(state, NonAsciiKernel().name); }

void BM_FormatScopeBegin(benchmark::State& state) {
  const ScopeEvent scope = TypicalScope();
  FormatOnly(state, [&](std::string& out) { FormatScopeLine(out, "scope_begin", scope); });
}
void BM_LogScopeBegin(benchmark::State& state) {
  const ScopeEvent scope = TypicalScope();
  ThroughLogger(state, [&](Logger& logger) { logger.LogScopeBegin(scope); });
}
void BM_FwriteScopeLine(benchmark::State& state) { FwriteBaseline(state, ScopeLine()); }

BENCHMARK(BM_FwriteKernelLine);
BENCHMARK(BM_FormatKernel);
BENCHMARK(BM_LogKernel);
BENCHMARK(BM_FwriteKernelNonAsciiLine);
BENCHMARK(BM_FormatKernelNonAscii);
BENCHMARK(BM_EscapeAsciiName);
BENCHMARK(BM_EscapeNonAsciiName);
BENCHMARK(BM_FwriteScopeLine);
BENCHMARK(BM_FormatScopeBegin);
BENCHMARK(BM_LogScopeBegin);
// Four writers on one channel: how the per-line lock holds up.
BENCHMARK(BM_LogScopeBegin)->Threads(4)->UseRealTime();

// Keeps each run's time per line so ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        ns_per_line_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nratio of processor time per line against fwrite of the same bytes (lower is faster)\n");
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_FormatKernel", "BM_FwriteKernelLine"},
        {"BM_LogKernel", "BM_FwriteKernelLine"},
        {"BM_FormatKernelNonAscii", "BM_FwriteKernelNonAsciiLine"},
        {"BM_FormatScopeBegin", "BM_FwriteScopeLine"},
        {"BM_LogScopeBegin", "BM_FwriteScopeLine"},
    };
    for (const auto& [ours, base] : pairs) {
      const auto a = ns_per_line_.find(ours);
      const auto b = ns_per_line_.find(base);
      if (a == ns_per_line_.end() || b == ns_per_line_.end() || b->second <= 0) continue;
      std::printf("  %-24s %8.1f ns/line  %10.0f lines/s  ratio %.2f (fwrite %.1f ns/line)\n", ours,
                  a->second, 1e9 / a->second, a->second / b->second, b->second);
    }
    std::printf("\nthe escaper alone, processor time per kernel name\n");
    for (const char* name : {"BM_EscapeAsciiName", "BM_EscapeNonAsciiName"}) {
      const auto it = ns_per_line_.find(name);
      if (it != ns_per_line_.end()) std::printf("  %-22s %8.1f ns/name\n", name, it->second);
    }
  }

 private:
  std::map<std::string, double> ns_per_line_;
};

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kovra::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  std::filesystem::remove_all(kovra::ScratchDir());
  return 0;
}
