// What GPU telemetry costs, on two simulated devices with the simulated
// management library: one user scope begin+end with the NVML backend against
// the same without a backend (in the same run), and the processor time of
// the backend's own sampling thread at 10 Hz as a share of one core (the
// process's processor time over a few seconds of sleep with the backend,
// less the same without it), beside that of a thread that only wakes at the
// same rate. After the table the ratios are printed, in processor time so
// that other load on the machine does not skew them, with the share of the
// scope's time spent in the system (writing the files: the longer lines
// cost there too, whatever the recorder does with their bytes).
// Before timing, the scope benchmark checks that its session has (or has
// not) telemetry, that warm scopes with telemetry make no more heap
// allocations than without (the lines copy the round's text, formatted by
// the sampling thread), and that every scope it times is a line in the scope
// file; the thread benchmark checks that the backend started and sampled.
// `--setup_check` runs only the checks.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_check.h"
#include "count_allocations.h"
#include "kovra_sim/control.h"
#include "runtime/gpu_backend.h"
#include "runtime/runtime.h"
#include "runtime/user_scope.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

using bench::ScratchDir;

void TwoDevices() {
  sim::Reset(1);
  sim::ConfigureDevices({sim::DeviceConfig{}, sim::DeviceConfig{}});
}

// The process's processor time so far, in user and in system mode.
struct CpuSplit {
  double user = 0;
  double system = 0;
};
CpuSplit ProcessCpuSplit() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Begin and end of one scope nested in another; Arg 1: with the NVML
// backend (every line carries both devices' figures), 0: without a backend.
void BM_ScopeBeginEnd(benchmark::State& state) {
  const bool telemetry = state.range(0) != 0;
  const char* name = telemetry ? "BM_ScopeBeginEnd/telemetry" : "BM_ScopeBeginEnd/none";
  TwoDevices();
  InitOptions options;
  options.app_name = "bench";
  options.log_path = ScratchDir() + "/session";
  options.enable_profiling = false;
  options.enable_stack_trace = false;
  options.backend = telemetry ? BackendKind::Nvidia : BackendKind::None;
  if (!Init(options)) bench::SetupFailed(name, "init refused to start a session");
  if ((CurrentRuntime()->Backend() != nullptr) != telemetry) {
    bench::SetupFailed(name, telemetry ? "no telemetry backend" : "a telemetry backend where none was asked for");
  }
  std::uint64_t warm_scopes = 0;
  {
    UserScope outer("train", "epoch=0");
    // Allocations per warm scope, counted over several of the backend's rounds.
    constexpr int kWarm = 1000;
    constexpr int kCounted = 20000;
    for (int i = 0; i < kWarm; ++i) UserScope step("step", "batch");
    const std::uint64_t before = bench::ThreadAllocations();
    for (int i = 0; i < kCounted; ++i) UserScope step("step", "batch");
    const double allocs = static_cast<double>(bench::ThreadAllocations() - before) / kCounted;
    state.counters["allocs_per_scope"] = allocs;
    // Arg 0 runs first; a filtered run without it skips the comparison.
    static double allocs_without = -1;
    if (!telemetry) allocs_without = allocs;
    if (telemetry && allocs_without >= 0 && allocs > allocs_without) {
      bench::SetupFailed(name, std::to_string(allocs) + " heap allocations per warm scope, " +
                                   std::to_string(allocs_without) + " without telemetry");
    }
    warm_scopes = kWarm + kCounted;
    const CpuSplit cpu0 = ProcessCpuSplit();
    for (auto _ : state) {
      UserScope step("step", "batch");
    }
    const CpuSplit cpu1 = ProcessCpuSplit();
    // What of the processor time the system spent (writing the files, mostly):
    // the bytes a line carries cost there too, whatever the recorder does.
    const double scopes = static_cast<double>(state.iterations());
    state.counters["user_ns"] = (cpu1.user - cpu0.user) * 1e9 / scopes;
    state.counters["system_ns"] = (cpu1.system - cpu0.system) * 1e9 / scopes;
  }
  Shutdown();
  std::size_t begins = 0;
  std::size_t ends = 0;
  std::size_t with_devices = 0;
  // Every rotation of the scope channel: long runs pass the file's budget.
  for (int index = 0;; ++index) {
    std::FILE* file = std::fopen((options.log_path + ".scope." + std::to_string(index) + ".log").c_str(), "r");
    if (file == nullptr) break;
    std::vector<char> line(1 << 16);
    while (std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
      const std::string_view text(line.data());
      const bool begin = text.rfind(R"({"type":"scope_begin")", 0) == 0;
      const bool end = text.rfind(R"({"type":"scope_end")", 0) == 0;
      begins += begin;
      ends += end;
      if ((begin || end) && text.find(R"("energy_mj":)") != std::string_view::npos) ++with_devices;
    }
    std::fclose(file);
  }
  const auto expected = static_cast<std::size_t>(state.iterations()) + 1 + warm_scopes;
  if (begins != expected || ends != expected) {
    bench::SetupFailed(name, std::to_string(expected) + " scopes gave " + std::to_string(begins) +
                                 " scope_begin and " + std::to_string(ends) + " scope_end lines");
  }
  if (with_devices != (telemetry ? 2 * expected : 0)) {
    bench::SetupFailed(name, std::to_string(with_devices) + " scope lines carry device figures");
  }
  fs::remove_all(ScratchDir());
  fs::create_directory(ScratchDir());
  state.SetItemsProcessed(state.iterations());
}

// The sampling thread at 10 Hz: processor time of the process over `seconds`
// of sleep with the backend running, less the same without it, as a share
// of one core (reported as the counter "core_share", 1 = a whole core).
// Beside it, the same for a thread that only wakes at the same rate, as the
// backend's thread does (a timed wait on a condition variable), and does
// nothing else ("bare_wake_share"): what a wake-up alone costs on this
// machine, below which no sampling thread at that rate can go.
bool g_setup_check = false;  // --setup_check: a short sleep is enough for the checks

double ProcessCpuOverSleep(double seconds) {
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return ProcessCpuSeconds() - before;
}

// Processor time of the process over `seconds` while a thread wakes every
// `period` and does nothing.
double ProcessCpuWithBareThread(double seconds, std::chrono::milliseconds period) {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread([&] {
    auto deadline = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex);
    for (;;) {
      deadline += period;
      if (wake.wait_until(lock, deadline, [&] { return stop; })) break;
    }
  });
  const double busy = ProcessCpuOverSleep(seconds);
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  wake.notify_all();
  thread.join();
  return busy;
}

void BM_SamplingThread(benchmark::State& state) {
  const double seconds = g_setup_check ? 1.0 : 5.0;
  TwoDevices();
  ActiveOptions().telemetry_rate_ms = 100;
  double share = 0;
  double bare_share = 0;
  for (auto _ : state) {
    const double idle = ProcessCpuOverSleep(seconds);
    const double bare = ProcessCpuWithBareThread(seconds, std::chrono::milliseconds(100));

    const std::uint64_t calls0 = sim::NvmlCallCount("nvmlDeviceGetPowerUsage");
    std::string reason;
    std::shared_ptr<IGpuBackend> backend = CreateNvidiaBackend(reason);
    if (!backend || backend->SampleDevices().size() != 2) {
      bench::SetupFailed("BM_SamplingThread", "no backend with two devices: " + reason);
    }
    const double busy = ProcessCpuOverSleep(seconds);
    backend.reset();
    // Two devices, one power reading each per round, 10 rounds a second.
    const std::uint64_t readings = sim::NvmlCallCount("nvmlDeviceGetPowerUsage") - calls0;
    if (readings < static_cast<std::uint64_t>(2 * 10 * seconds * 0.8)) {
      bench::SetupFailed("BM_SamplingThread", std::to_string(readings) + " power readings in " +
                                                  std::to_string(seconds) + " s at 10 Hz on two devices");
    }
    share = (busy - idle) / seconds;
    bare_share = (bare - idle) / seconds;
  }
  state.counters["core_share"] = share;
  state.counters["bare_wake_share"] = bare_share;
  ActiveOptions() = InitOptions{};
}

BENCHMARK(BM_ScopeBeginEnd)->Arg(0)->Arg(1);
BENCHMARK(BM_SamplingThread)->Iterations(1)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
      ns_per_op_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      const auto allocs = run.counters.find("allocs_per_scope");
      if (allocs != run.counters.end()) allocs_per_scope_[run.benchmark_name()] = allocs->second.value;
      const auto share = run.counters.find("core_share");
      if (share != run.counters.end()) core_share_ = share->second.value;
      const auto bare = run.counters.find("bare_wake_share");
      if (bare != run.counters.end()) bare_wake_share_ = bare->second.value;
      const auto system = run.counters.find("system_ns");
      if (system != run.counters.end()) system_ns_[run.benchmark_name()] = system->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    const auto off = ns_per_op_.find("BM_ScopeBeginEnd/0");
    const auto on = ns_per_op_.find("BM_ScopeBeginEnd/1");
    if (off != ns_per_op_.end() && on != ns_per_op_.end() && off->second > 0) {
      std::printf("\nscope begin+end with telemetry (two devices) against without: %.1f / %.1f ns, ratio %.3f\n",
                  on->second, off->second, on->second / off->second);
      std::printf("of which in the system (writing the files): %.1f / %.1f ns\n", system_ns_.at("BM_ScopeBeginEnd/1"),
                  system_ns_.at("BM_ScopeBeginEnd/0"));
      std::printf("heap allocations per warm scope with telemetry against without: %.3f / %.3f\n",
                  allocs_per_scope_.at("BM_ScopeBeginEnd/1"), allocs_per_scope_.at("BM_ScopeBeginEnd/0"));
    }
    std::printf("sampling thread at 10 Hz, two devices: %.4f %% of one core (a thread that only wakes at 10 Hz: %.4f %%)\n",
                core_share_ * 100, bare_wake_share_ * 100);
  }

 private:
  std::map<std::string, double> ns_per_op_;
  std::map<std::string, double> allocs_per_scope_;
  std::map<std::string, double> system_ns_;
  double core_share_ = 0;
  double bare_wake_share_ = 0;
};

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  bool check = false;
  if (!kovra::bench::InitializeBenchmarks(argc, argv, check)) return 1;
  kovra::g_setup_check = check;
  kovra::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!check) reporter.PrintRatios();
  benchmark::Shutdown();
  std::filesystem::remove_all(kovra::bench::ScratchDir());
  kovra::sim::Reset();
  return 0;
}
