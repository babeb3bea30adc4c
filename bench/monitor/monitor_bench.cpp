// What the monitor costs and how much it carries, measured on the simulated
// platform in one process, each figure against a baseline of the same run:
//  - one kernel launch with a recording session (stack capture off, and on
//    with a warm name cache) against the same launch with no subscriber;
//  - event-ring pushes and pops per second with 1, 2 and 4 producers;
//  - records lost at sustained launch rates of 100k, 500k and 1M kernels
//    per second of wall time, buffers completed as they fill (plus the
//    collector's periodic flush) or by a delivery thread and the forced flush
//    at shutdown.
// Ratios use processor time of the measuring thread, the steadier figure on a
// shared machine. Launches pass the kernel's host stub, as a program does;
// each benchmark checks that its launches are accepted and, in a session,
// come out as complete lines, and stops the run otherwise. `--setup_check`
// runs only the checks.

#include <benchmark/benchmark.h>
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_session.h"
#include "kovra_bench_commit.h"
#include "kovra_sim/control.h"
#include "logging/logger.h"
#include "monitor/cupti_backend.h"
#include "monitor/event_ring.h"
#include "monitor/monitor.h"
#include "runtime/runtime.h"

namespace kovra::monitor {
namespace {

namespace fs = std::filesystem;
using bench::BenchKernel;
using bench::FreshBase;
using bench::PrepareKernel;
using bench::ScratchDir;
using bench::SetupFailed;

InitOptions SessionOptions(bool stack, const std::string& base) {
  InitOptions options;
  options.app_name = "bench";
  options.log_path = base;
  options.enable_profiling = false;
  options.enable_kernel_details = true;
  options.enable_stack_trace = stack;
  return options;
}

// One launch through the runtime, with the driver call it makes inside. The
// runtime knows the kernel by its host stub.
[[gnu::noinline]] cudaError_t LaunchOnce(const void* stub) {
  return cudaLaunchKernel(stub, dim3(64), dim3(128), nullptr, 0, nullptr);
}

void RequireLaunch(const char* benchmark, const void* stub) {
  if (LaunchOnce(stub) != cudaSuccess) {
    SetupFailed(benchmark, "the platform refused cudaLaunchKernel with the kernel's host stub");
  }
}

void Launches(benchmark::State& state, const void* stub) {
  for (auto _ : state) benchmark::DoNotOptimize(LaunchOnce(stub));
  state.SetItemsProcessed(state.iterations());
}

void BM_LaunchNoSubscriber(benchmark::State& state) {
  const BenchKernel kernel = PrepareKernel("BM_LaunchNoSubscriber");
  RequireLaunch("BM_LaunchNoSubscriber", kernel.stub);
  Launches(state, kernel.stub);
}

void LaunchInSession(benchmark::State& state, bool stack) {
  const char* name = stack ? "BM_LaunchMonitorStack" : "BM_LaunchMonitor";
  const BenchKernel kernel = PrepareKernel(name);
  const std::string base = FreshBase("session");
  if (!Init(SessionOptions(stack, base))) SetupFailed(name, "init refused to start a session");
  for (int i = 0; i < 100; ++i) RequireLaunch(name, kernel.stub);  // warms the stack-name cache
  const std::uint64_t dropped = GlobalEventRing().DroppedCount();
  Launches(state, kernel.stub);
  Shutdown();
  state.counters["dropped"] = static_cast<double>(GlobalEventRing().DroppedCount() - dropped);
  bench::RequireCompleteKernelLines(name, base, static_cast<std::size_t>(100 + state.iterations()));
}

void BM_LaunchMonitor(benchmark::State& state) { LaunchInSession(state, false); }
void BM_LaunchMonitorStack(benchmark::State& state) { LaunchInSession(state, true); }

// Producers push a fixed batch each while this thread pops; items are pops.
void BM_RingPushPop(benchmark::State& state) {
  auto ring = std::make_unique<EventRing>();
  const auto producers = static_cast<int>(state.range(0));
  constexpr std::uint32_t kPerProducer = 200'000;
  std::uint64_t pops = 0;
  std::uint64_t pushes = 0;
  const std::uint64_t dropped_before = ring->DroppedCount();
  for (auto _ : state) {
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&ring, &done] {
        ActivityRecord record;
        record.kind = RecordKind::Kernel;
        for (std::uint32_t i = 0; i < kPerProducer; ++i) {
          record.corr_id = i;
          ring->Push(record);
        }
        done.fetch_add(1);
      });
    }
    ActivityRecord out;
    for (;;) {
      const bool finished = done.load() == producers;
      if (ring->TryPop(out)) {
        ++pops;
      } else if (finished) {
        break;
      }
    }
    for (auto& t : threads) t.join();
    pushes += std::uint64_t{kPerProducer} * static_cast<std::uint64_t>(producers);
  }
  const double dropped = static_cast<double>(ring->DroppedCount() - dropped_before);
  state.counters["pushes_per_s"] = benchmark::Counter(static_cast<double>(pushes), benchmark::Counter::kIsRate);
  state.counters["pops_per_s"] = benchmark::Counter(static_cast<double>(pops), benchmark::Counter::kIsRate);
  state.counters["dropped_share"] = dropped / static_cast<double>(pushes);
}

// One record through the ring on one thread: the uncontended cost of a push
// and a pop together.
void BM_RingPushThenPop(benchmark::State& state) {
  auto ring = std::make_unique<EventRing>();
  ActivityRecord record;
  record.kind = RecordKind::Kernel;
  ActivityRecord out;
  for (auto _ : state) {
    ring->Push(record);
    benchmark::DoNotOptimize(ring->TryPop(out));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LaunchNoSubscriber);
BENCHMARK(BM_LaunchMonitor);
BENCHMARK(BM_LaunchMonitorStack);
BENCHMARK(BM_RingPushThenPop);
BENCHMARK(BM_RingPushPop)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Iterations(3);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) cpu_ns_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Get(const std::string& name) const {
    auto it = cpu_ns_.find(name);
    return it == cpu_ns_.end() ? 0.0 : it->second;
  }
  void PrintRatios() const {
    std::printf("\nratios of processor time of the measuring thread (lower is cheaper; code: %s)\n",
                KOVRA_BENCH_COMMIT);
    const double base = Get("BM_LaunchNoSubscriber");
    for (const char* name : {"BM_LaunchMonitor", "BM_LaunchMonitorStack"}) {
      if (base > 0 && Get(name) > 0) {
        std::printf("  %-22s %8.0f ns/launch  ratio %.2f against no subscriber (%.0f ns)\n", name, Get(name),
                    Get(name) / base, base);
      }
    }
  }

 private:
  std::map<std::string, double> cpu_ns_;
};

// Launches at `rate` per second of wall time for `seconds`, in a session, and
// returns (launched, dropped by the ring, kernel lines written).
struct DropFigures {
  std::uint64_t launched = 0;
  std::uint64_t dropped = 0;
  std::uint64_t written = 0;
  double achieved_rate = 0;
};

DropFigures SustainedRate(double rate, double seconds, bool worker_delivery) {
  const char* name = "sustained rate";
  const BenchKernel kernel = PrepareKernel(name);
  if (worker_delivery) sim::SetDelivery(sim::Delivery::kWorker, 0);
  const std::string base = FreshBase("rate");
  if (!Init(SessionOptions(false, base))) SetupFailed(name, "init refused to start a session");
  RequireLaunch(name, kernel.stub);
  const std::uint64_t dropped_before = GlobalEventRing().DroppedCount();
  DropFigures figures;
  figures.launched = 1;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  const double interval_ns = 1e9 / rate;
  // Launch whenever the schedule is ahead of the launches made, never past the
  // end: a machine too slow for the rate shows as a lower achieved rate.
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    const auto due = static_cast<std::uint64_t>(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count()) / interval_ns);
    if (figures.launched <= due) {
      benchmark::DoNotOptimize(LaunchOnce(kernel.stub));
      ++figures.launched;
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Shutdown();
  figures.dropped = GlobalEventRing().DroppedCount() - dropped_before;
  // What is written must be whole; what is missing is the figure.
  const bench::KernelLines lines = bench::ReadKernelLines(base, true);
  if (!lines.incomplete.empty()) SetupFailed(name, lines.incomplete);
  figures.written = lines.count;
  figures.achieved_rate = static_cast<double>(figures.launched) / elapsed;
  sim::Reset();
  return figures;
}

void PrintDropTable(double seconds) {
  std::printf("\nrecords lost at sustained launch rates (%.2f s each)\n", seconds);
  std::printf("  %-10s %-26s %12s %10s %10s %10s %8s\n", "target/s", "delivery", "achieved/s", "launched", "written",
              "dropped", "share");
  for (bool worker : {false, true}) {
    for (double rate : {100e3, 500e3, 1e6}) {
      const DropFigures d = SustainedRate(rate, seconds, worker);
      std::printf("  %-10.0f %-26s %12.0f %10llu %10llu %10llu %7.1f%%\n", rate,
                  worker ? "worker thread + forced" : "as filled + periodic", d.achieved_rate,
                  static_cast<unsigned long long>(d.launched), static_cast<unsigned long long>(d.written),
                  static_cast<unsigned long long>(d.dropped),
                  100.0 * static_cast<double>(d.dropped) / static_cast<double>(d.launched));
    }
  }
}

}  // namespace
}  // namespace kovra::monitor

int main(int argc, char** argv) {
  bool check = false;
  if (!kovra::bench::InitializeBenchmarks(argc, argv, check)) return 1;
  kovra::monitor::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!check) reporter.PrintRatios();
  kovra::monitor::PrintDropTable(check ? 0.02 : 0.5);
  benchmark::Shutdown();
  kovra::sim::Reset();
  std::filesystem::remove_all(kovra::bench::ScratchDir());
  return 0;
}
