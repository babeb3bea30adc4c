// Cost of one host sample (HostMetricsCollector::Sample), of one reading of
// the processor times through the kept-open /proc/stat, and of one user scope
// begin+end with a session running, against two baselines measured in the
// same run: one clock_gettime call, and one open+read+close of /proc/stat (what
// every host sample used to cost, twice over with /proc/meminfo). After the
// table the ratios are printed, in processor time so that other load on the
// machine does not skew them: ratio = time per operation / time per baseline.
// The scope benchmark checks that its session starts and that every scope it
// times is a line in the scope file; `--setup_check` runs only the checks.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench_check.h"
#include "collectors/host_metrics_collector.h"
#include "kovra_bench_commit.h"
#include "platform/host_stats.h"
#include "runtime/runtime.h"
#include "runtime/user_scope.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

using bench::ScratchDir;

void BM_ClockGettime(benchmark::State& state) {
  timespec now{};
  for (auto _ : state) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    benchmark::DoNotOptimize(now);
  }
  state.SetItemsProcessed(state.iterations());
}

// The baseline: /proc/stat opened, its first 512 bytes read, closed again.
void BM_ProcStatOpenReadClose(benchmark::State& state) {
  std::array<char, 512> buffer;
  for (auto _ : state) {
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    benchmark::DoNotOptimize(got);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}

// One fresh processor-time reading as the collector makes it: pread of the
// kept-open /proc/stat and parsing of its first line.
void BM_CpuTimesReading(benchmark::State& state) {
  IHostStats& stats = SystemHostStats();
  for (auto _ : state) {
    auto times = stats.ReadCpuTimes();
    benchmark::DoNotOptimize(times);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HostSample(benchmark::State& state) {
  HostMetricsCollector collector;
  for (auto _ : state) {
    HostSample sample = collector.Sample();
    benchmark::DoNotOptimize(sample);
  }
  state.SetItemsProcessed(state.iterations());
}

// Begin and end of one scope nested in another, as a training step would be:
// two host readings, two lines formatted and appended to the scope channel.
void BM_ScopeBeginEnd(benchmark::State& state) {
  InitOptions options;
  options.app_name = "bench";
  options.log_path = ScratchDir() + "/session";
  options.enable_profiling = false;
  options.enable_stack_trace = false;
  options.backend = BackendKind::None;
  if (!Init(options)) bench::SetupFailed("BM_ScopeBeginEnd", "init refused to start a session");
  {
    UserScope outer("train", "epoch=0");
    for (auto _ : state) {
      UserScope step("step", "batch");
    }
  }
  Shutdown();
  // Every scope timed, and the outer one, begun and ended in the file.
  std::size_t begins = 0;
  std::size_t ends = 0;
  if (std::FILE* file = std::fopen((options.log_path + ".scope.0.log").c_str(), "r")) {
    std::vector<char> line(1 << 16);
    while (std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
      const std::string_view text(line.data());
      if (text.rfind(R"({"type":"scope_begin")", 0) == 0) ++begins;
      if (text.rfind(R"({"type":"scope_end")", 0) == 0) ++ends;
    }
    std::fclose(file);
  }
  const auto expected = static_cast<std::size_t>(state.iterations()) + 1;
  if (begins != expected || ends != expected) {
    bench::SetupFailed("BM_ScopeBeginEnd", std::to_string(expected) + " scopes gave " + std::to_string(begins) +
                                               " scope_begin and " + std::to_string(ends) + " scope_end lines");
  }
  fs::remove_all(ScratchDir());
  fs::create_directory(ScratchDir());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ClockGettime);
BENCHMARK(BM_ProcStatOpenReadClose);
BENCHMARK(BM_CpuTimesReading);
BENCHMARK(BM_HostSample);
BENCHMARK(BM_ScopeBeginEnd);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        ns_per_op_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    PrintAgainst("BM_ClockGettime", "one clock_gettime call");
    PrintAgainst("BM_ProcStatOpenReadClose", "one open+read+close of /proc/stat");
  }

 private:
  void PrintAgainst(const char* baseline, const char* what) const {
    const auto base = ns_per_op_.find(baseline);
    if (base == ns_per_op_.end() || base->second <= 0) return;
    std::printf("\nprocessor time per operation against %s (%.1f ns)\n", what, base->second);
    for (const char* name : {"BM_CpuTimesReading", "BM_HostSample", "BM_ScopeBeginEnd"}) {
      const auto it = ns_per_op_.find(name);
      if (it == ns_per_op_.end()) continue;
      std::printf("  %-18s %10.1f ns/op  ratio %.3f\n", name, it->second, it->second / base->second);
    }
  }

  std::map<std::string, double> ns_per_op_;
};

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  bool check = false;
  if (!kovra::bench::InitializeBenchmarks(argc, argv, check)) return 1;
  kovra::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!check) reporter.PrintRatios();
  benchmark::Shutdown();
  std::filesystem::remove_all(kovra::bench::ScratchDir());
  return 0;
}
