// Cost of one host reading (HostMetricsCollector::Sample) and of one user
// scope begin+end with a session running, each against one clock_gettime
// call measured in the same run. After the table a list of ratios is printed,
// in processor time so that other load on the machine does not skew them:
// ratio = time per operation / time per clock_gettime call.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "collectors/host_metrics_collector.h"
#include "runtime/runtime.h"
#include "runtime/user_scope.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// tmpfs when there is one, so the scope figures measure our code, not the disk.
std::string ScratchDir() {
  static const std::string dir = [] {
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (root / "kovra-bench-XXXXXX").string();
    return std::string(::mkdtemp(pattern.data()));
  }();
  return dir;
}

void BM_ClockGettime(benchmark::State& state) {
  timespec now{};
  for (auto _ : state) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    benchmark::DoNotOptimize(now);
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
  Init(options);
  {
    UserScope outer("train", "epoch=0");
    for (auto _ : state) {
      UserScope step("step", "batch");
    }
  }
  Shutdown();
  fs::remove_all(ScratchDir());
  fs::create_directory(ScratchDir());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ClockGettime);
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
    const auto base = ns_per_op_.find("BM_ClockGettime");
    if (base == ns_per_op_.end() || base->second <= 0) return;
    std::printf("\nprocessor time per operation against one clock_gettime call (%.1f ns)\n", base->second);
    for (const char* name : {"BM_HostSample", "BM_ScopeBeginEnd"}) {
      const auto it = ns_per_op_.find(name);
      if (it == ns_per_op_.end()) continue;
      std::printf("  %-18s %10.1f ns/op  ratio %.1f\n", name, it->second, it->second / base->second);
    }
  }

 private:
  std::map<std::string, double> ns_per_op_;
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
