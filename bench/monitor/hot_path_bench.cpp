// The recorder's per-event costs, each against a baseline measured in the same
// process:
//  - the API side of one launch (the callbacks a cudaLaunchKernel makes, the
//    nested cuLaunchKernel's included, and the match the collector makes
//    later), with stack capture off, against one clock_gettime; its median and
//    99th percentile, and the heap allocations it makes once warm (this binary
//    counts every operator new of the launching thread, and the set-up check
//    fails when a warm launch allocates);
//  - the same with stack capture on, against one stack walk of the same depth;
//  - what the simulated platform itself costs: a bare cudaLaunchKernel with
//    nobody subscribed, and the same launch in a recording session, so that
//    the recorder's share can be told from the platform's;
//  - the collector end to end (walk the CUPTI buffers, join, format, write)
//    against writing the same bytes with buffered fwrite.
// Every launch passes the handles a program passes: the host stub to the
// runtime, the CUfunction to the driver. Each benchmark checks before timing
// that its launches are accepted and leave complete records (launch details,
// occupancy), and stops the run otherwise. The ratios are printed at the end;
// lower is cheaper except where noted. `--setup_check` runs only the checks.

#include <benchmark/benchmark.h>
#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bench_session.h"
#include "count_allocations.h"
#include "kovra_bench_commit.h"
#include "kovra_sim/control.h"
#include "nested_api_call.h"
#include "monitor/cupti_backend.h"
#include "monitor/event_ring.h"
#include "monitor/monitor.h"
#include "monitor/monitor_testing.h"
#include "platform/clock.h"
#include "platform/stack_trace.h"
#include "profiling/call_stack.h"
#include "runtime/runtime.h"

namespace kovra::monitor {
namespace {

namespace fs = std::filesystem;
using bench::BenchKernel;
using bench::FreshBase;
using bench::PrepareKernel;
using bench::RequireCompleteKernelLines;
using bench::ScratchDir;
using bench::SetupFailed;

void StartSession(const char* benchmark, bool stack, const std::string& base) {
  InitOptions options;
  options.app_name = "bench";
  options.log_path = base;
  options.enable_profiling = false;
  options.enable_kernel_details = true;
  options.enable_stack_trace = stack;
  if (!Init(options)) SetupFailed(benchmark, "init refused to start a session");
  if (MonitorBackend() == nullptr || !MonitorBackend()->active()) SetupFailed(benchmark, "GPU tracing did not start");
}

constexpr unsigned kGrid = 64;
constexpr unsigned kBlock = 128;

// A real launch of the kernel as a program makes it.
cudaError_t LaunchThroughRuntime(const BenchKernel& kernel) {
  return cudaLaunchKernel(kernel.stub, dim3(kGrid), dim3(kBlock), nullptr, 0, nullptr);
}

// One launch's callbacks as CUPTI makes them for cudaLaunchKernel: the
// runtime call's entry, the entry and exit of the cuLaunchKernel it makes
// inside with the same correlation id, and the runtime call's exit. Each has
// its real parameter block and the handle its API knows the kernel by: the
// host stub for the runtime, the CUfunction for the driver.
class LaunchCallbacks {
 public:
  explicit LaunchCallbacks(const BenchKernel& kernel) {
    runtime_params_.func = kernel.stub;
    runtime_params_.gridDim = dim3(kGrid);
    runtime_params_.blockDim = dim3(kBlock);
    runtime_params_.args = nullptr;
    runtime_params_.sharedMem = 0;
    runtime_params_.stream = nullptr;
    driver_params_.f = kernel.function;
    driver_params_.gridDimX = kGrid;
    driver_params_.gridDimY = driver_params_.gridDimZ = 1;
    driver_params_.blockDimX = kBlock;
    driver_params_.blockDimY = driver_params_.blockDimZ = 1;
    cuCtxGetCurrent(&context_);
    Fill(call_.runtime(), "cudaLaunchKernel", &runtime_params_, &runtime_result_);
    Fill(call_.driver(), "cuLaunchKernel", &driver_params_, &driver_result_);
  }

  // Entry and exit of one launch, then the match its activity record makes.
  void Launch(CuptiBackend& backend) { call_.CallAndMatch(backend); }
  // The callbacks of one launch; its entry stays pending.
  void Call(CuptiBackend& backend) { call_.Call(backend); }

  std::uint32_t last_correlation_id() const { return call_.last_correlation_id(); }
  CUcontext context() const { return context_; }

 private:
  void Fill(CUpti_CallbackData& data, const char* function, const void* params, void* result) {
    data.functionName = function;
    data.symbolName = "bench_kernel";
    data.functionParams = params;
    data.functionReturnValue = result;
    data.context = context_;
  }

  bench::NestedApiCall call_{CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000, CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel};
  cudaLaunchKernel_v7000_params runtime_params_{};
  cuLaunchKernel_params driver_params_{};
  CUcontext context_ = nullptr;
  cudaError_t runtime_result_ = cudaSuccess;
  CUresult driver_result_ = CUDA_SUCCESS;
};

// Before timing: the platform accepts a real launch with these handles, and
// one launch of these callbacks leaves an entry with everything a kernel line
// needs (API times, launch configuration, the occupancy query's answer).
void CheckApiSide(const char* benchmark, const BenchKernel& kernel, LaunchCallbacks& launch, CuptiBackend& backend) {
  if (launch.context() == nullptr) SetupFailed(benchmark, "no current context to launch in");
  if (LaunchThroughRuntime(kernel) != cudaSuccess) {
    SetupFailed(benchmark, "the platform refused cudaLaunchKernel with the kernel's host stub");
  }
  launch.Call(backend);
  LaunchMetadata m;
  bool found = false;
  backend.TakePending(launch.last_correlation_id(), [&](const LaunchMetadata& e) {
    m = e;
    found = true;
  });
  if (!found) SetupFailed(benchmark, "the launch left no pending entry");
  if (!m.has_details || m.grid_x != static_cast<std::int32_t>(kGrid) || m.block_x != static_cast<std::int32_t>(kBlock)) {
    SetupFailed(benchmark, "the launch's entry has no launch configuration");
  }
  if (m.max_active_blocks <= 0 || m.occupancy <= 0.0f) {
    SetupFailed(benchmark, "the occupancy query gave no answer for the launch (a handle its API refuses?)");
  }
  if (m.api_start_ns <= 0 || m.api_exit_ns < m.api_start_ns) SetupFailed(benchmark, "the launch has no API times");
}

void BM_ClockGettime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SystemTime100ns());
}

// Launches `n` times or, given `state`, as many times as the benchmark times,
// always from the same call site: with stack capture on, each call site is a
// stack of its own, which its first launch interns (allocates), so the
// warm-up, the allocation check and the timed loop must launch from one place.
[[gnu::noinline]] void LaunchFromOnePlace(LaunchCallbacks& launch, CuptiBackend& backend, benchmark::State* state,
                                          int n) {
  while (state != nullptr ? state->KeepRunning() : n-- > 0) launch.Launch(backend);
}

void ApiSide(benchmark::State& state, bool stack) {
  const char* name = stack ? "BM_ApiEnterExitStack" : "BM_ApiEnterExit";
  const BenchKernel kernel = PrepareKernel(name);
  const std::string base = FreshBase(stack ? "api_stack" : "api");
  StartSession(name, stack, base);
  CuptiBackend& backend = *MonitorBackend();
  LaunchCallbacks launch(kernel);
  CheckApiSide(name, kernel, launch, backend);
  // Warm (caches, table, names, the stack), check that warm launches allocate
  // nothing, so the set-up check catches an allocation that comes back, and
  // time; all from one call site (see LaunchFromOnePlace).
  constexpr int kWarmLaunches = 1000;
  constexpr int kCheckedLaunches = 1000;
  int phases = 3;  // warm, checked, timed; opaque, so the loop stays one loop
  benchmark::DoNotOptimize(phases);
  std::uint64_t allocations = 0;
  for (int phase = 0; phase < phases; ++phase) {
    const bool timed = phase == 2;
    const std::uint64_t before = bench::ThreadAllocations();
    LaunchFromOnePlace(launch, backend, timed ? &state : nullptr, phase == 0 ? kWarmLaunches : kCheckedLaunches);
    allocations = bench::ThreadAllocations() - before;
    if (phase == 1 && allocations != 0) {
      SetupFailed(name, std::to_string(allocations) + " heap allocations in " + std::to_string(kCheckedLaunches) +
                            " warm launches");
    }
  }
  Shutdown();
  // The real launch of the check, recorded whole.
  RequireCompleteKernelLines(name, base, 1);
  state.counters["allocs"] = static_cast<double>(allocations);
}

void BM_ApiEnterExit(benchmark::State& state) { ApiSide(state, false); }
void BM_ApiEnterExitStack(benchmark::State& state) { ApiSide(state, true); }

// A stack walk from as deep as the launch callback's capture runs: the
// dispatcher, the handler and the API-side helper lie between them.
[[gnu::noinline]] std::size_t WalkAt(int extra_frames, void** frames) {
  if (extra_frames > 0) {
    const std::size_t n = WalkAt(extra_frames - 1, frames);
    benchmark::DoNotOptimize(frames);
    return n;
  }
  return CaptureStackAddresses(frames, kMaxStackFrames);
}

void BM_StackWalkBaseline(benchmark::State& state) {
  void* frames[kMaxStackFrames];
  for (auto _ : state) benchmark::DoNotOptimize(WalkAt(4, frames));
}

// Median and 99th percentile of single API-side launches, each timed alone,
// less the cost of the timing itself; and of single clock reads the same way.
struct Tail {
  double p50 = 0;
  double p99 = 0;
};

template <typename Fn>
Tail Percentiles(Fn&& fn, int samples) {
  std::vector<std::int64_t> empty(static_cast<std::size_t>(samples));
  std::vector<std::int64_t> timed(static_cast<std::size_t>(samples));
  for (auto& e : empty) {
    const std::int64_t t0 = SteadyNowNs();
    e = SteadyNowNs() - t0;
  }
  for (auto& t : timed) {
    const std::int64_t t0 = SteadyNowNs();
    fn();
    t = SteadyNowNs() - t0;
  }
  std::sort(empty.begin(), empty.end());
  std::sort(timed.begin(), timed.end());
  const double overhead = static_cast<double>(empty[empty.size() / 2]);
  const auto at = [&](double q) {
    return std::max(0.0, static_cast<double>(timed[static_cast<std::size_t>(q * static_cast<double>(timed.size() - 1))]) - overhead);
  };
  return {at(0.5), at(0.99)};
}

Tail ApiTail() {
  const BenchKernel kernel = PrepareKernel("api tail");
  const std::string base = FreshBase("tail");
  StartSession("api tail", false, base);
  CuptiBackend& backend = *MonitorBackend();
  LaunchCallbacks launch(kernel);
  CheckApiSide("api tail", kernel, launch, backend);
  for (int i = 0; i < 1000; ++i) launch.Launch(backend);
  const Tail tail = Percentiles([&] { launch.Launch(backend); }, 200'000);
  Shutdown();
  return tail;
}

// The collector's work for real CUPTI kernel records: the buffers a forced
// flush completed are walked (joined with their API side), formatted and
// written on this thread, which stands in for the collector. The launches and
// the flush are not timed.
void BM_CollectorEndToEnd(benchmark::State& state) {
  const char* name = "BM_CollectorEndToEnd";
  const BenchKernel kernel = PrepareKernel(name);
  StartSession(name, false, FreshBase("collector"));
  ShutdownMonitor();  // the runtime stays installed; this thread consumes
  CuptiBackend backend;
  MonitorOptions options;
  options.enable_kernel_details = true;
  backend.Initialize(options);
  backend.Start();
  if (!backend.active()) SetupFailed(name, "the collector's own backend did not start");
  // Kernel records the walk wrote, and those of them without their API side,
  // launch details or occupancy.
  struct Written {
    std::uint64_t kernels = 0;
    std::uint64_t incomplete = 0;
  } written;
  EventRing::ConsumerScope consumer(
      GlobalEventRing(),
      [](void* context, const ActivityRecord& record) {
        auto& w = *static_cast<Written*>(context);
        if (record.kind == RecordKind::Kernel) {
          ++w.kernels;
          if (!record.has_details || record.max_active_blocks <= 0 || record.api_start_ns <= 0) ++w.incomplete;
        }
        WriteRecord(record);
      },
      &written);
  constexpr int kBatch = 2048;
  const auto launch_batch = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (LaunchThroughRuntime(kernel) != cudaSuccess) SetupFailed(name, "the platform refused a launch");
    }
    cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
  };
  launch_batch(16);
  backend.WalkCompletedBuffers();
  if (written.kernels != 16 || written.incomplete != 0) {
    SetupFailed(name, "16 launches gave " + std::to_string(written.kernels) + " kernel records, " +
                          std::to_string(written.incomplete) + " of them incomplete");
  }
  for (auto _ : state) {
    state.PauseTiming();
    launch_batch(kBatch);
    state.ResumeTiming();
    backend.WalkCompletedBuffers();
    while (DrainOne()) {
    }
  }
  backend.Stop();
  backend.Shutdown();
  backend.WalkCompletedBuffers();
  while (DrainOne()) {
  }
  Shutdown();
  const std::uint64_t expected = 16 + static_cast<std::uint64_t>(state.iterations()) * kBatch;
  if (written.kernels != expected || written.incomplete != 0) {
    SetupFailed(name, std::to_string(expected) + " launches gave " + std::to_string(written.kernels) +
                          " kernel records, " + std::to_string(written.incomplete) + " of them incomplete");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same lines written with buffered fwrite, one call per line and one for
// its line feed, into a file with a 64 KiB stream buffer.
void BM_FwriteSameBytes(benchmark::State& state) {
  std::vector<std::string> lines;
  {
    std::ifstream in(ScratchDir() + "/collector.device.0.log");
    for (std::string line; std::getline(in, line) && lines.size() < 100'000;) {
      if (line.rfind(R"({"type":"kernel_event")", 0) == 0) lines.push_back(line);
    }
  }
  if (lines.empty()) {
    state.SkipWithError("run BM_CollectorEndToEnd first");
    return;
  }
  const std::string path = ScratchDir() + "/fwrite.log";
  std::FILE* file = std::fopen(path.c_str(), "a");
  std::setvbuf(file, nullptr, _IOFBF, 64 * 1024);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
  }
  std::fclose(file);
  state.SetItemsProcessed(state.iterations());
}

// What the simulated platform costs by itself: a cudaLaunchKernel with nobody
// subscribed, the platform's own bookkeeping of a launch.
void BM_SimLaunchBare(benchmark::State& state) {
  const BenchKernel kernel = PrepareKernel("BM_SimLaunchBare");
  if (LaunchThroughRuntime(kernel) != cudaSuccess) {
    SetupFailed("BM_SimLaunchBare", "the platform refused cudaLaunchKernel with the kernel's host stub");
  }
  for (auto _ : state) benchmark::DoNotOptimize(LaunchThroughRuntime(kernel));
}

// The whole real path: the same cudaLaunchKernel in a recording session, stack
// capture off. Beyond the bare launch it pays the recorder's callbacks and
// the platform's work for a subscriber: running the callbacks, filling the
// activity records and handing over full buffers. Every launch must be a
// complete line once the session ends.
void BM_SimLaunchRecorded(benchmark::State& state) {
  const char* name = "BM_SimLaunchRecorded";
  const BenchKernel kernel = PrepareKernel(name);
  const std::string base = FreshBase("recorded");
  StartSession(name, false, base);
  // Warm for two of the collector's flush periods (100 ms each): the table of
  // launches waiting for their records grows to what a flush period holds,
  // and a timed loop that made it grow would time fresh pages, not launches.
  std::int64_t launched = 0;
  for (const std::int64_t end = SteadyNowNs() + 250'000'000; launched < 100 || SteadyNowNs() < end; ++launched) {
    if (LaunchThroughRuntime(kernel) != cudaSuccess) {
      SetupFailed(name, "the platform refused cudaLaunchKernel with the kernel's host stub");
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(LaunchThroughRuntime(kernel));
  Shutdown();
  RequireCompleteKernelLines(name, base, static_cast<std::size_t>(launched + state.iterations()));
}

BENCHMARK(BM_ClockGettime);
BENCHMARK(BM_SimLaunchBare);
BENCHMARK(BM_ApiEnterExit);
BENCHMARK(BM_StackWalkBaseline);
BENCHMARK(BM_ApiEnterExitStack);
BENCHMARK(BM_SimLaunchRecorded);
BENCHMARK(BM_CollectorEndToEnd);
BENCHMARK(BM_FwriteSameBytes);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // Processor time of the measuring thread: on a shared machine, wall
      // time mostly measures the other load.
      ns_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
        rate_[run.benchmark_name()] = it->second.value;
      }
      if (auto it = run.counters.find("allocs"); it != run.counters.end()) {
        allocs_[run.benchmark_name()] = {it->second.value, static_cast<double>(run.iterations)};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios(const Tail& api_tail, const Tail& clock_tail) const {
    const auto get = [](const std::map<std::string, double>& m, const char* name) {
      auto it = m.find(name);
      return it == m.end() ? 0.0 : it->second;
    };
    const double clock = get(ns_, "BM_ClockGettime");
    const double api = get(ns_, "BM_ApiEnterExit");
    const double walk = get(ns_, "BM_StackWalkBaseline");
    const double api_stack = get(ns_, "BM_ApiEnterExitStack");
    const double bare = get(ns_, "BM_SimLaunchBare");
    const double recorded = get(ns_, "BM_SimLaunchRecorded");
    std::printf("\nratios against baselines of the same run, processor time (code: %s)\n", KOVRA_BENCH_COMMIT);
    std::printf("  API side of a launch, stack off: %7.1f ns = %5.1fx one clock_gettime (%.1f ns); target <= 5x\n",
                api, api / clock, clock);
    std::printf("    single launches: p50 %5.1fx, p99 %5.1fx one clock_gettime (p50 %.0f ns, p99 %.0f ns); "
                "target p99 <= 15x\n",
                api_tail.p50 / std::max(clock_tail.p50, clock), api_tail.p99 / std::max(clock_tail.p50, clock),
                api_tail.p50, api_tail.p99);
    const auto allocs = [&](const char* name) {
      auto it = allocs_.find(name);
      return it == allocs_.end() ? std::pair<double, double>{0, 0} : it->second;
    };
    const auto [off_allocs, off_launches] = allocs("BM_ApiEnterExit");
    const auto [on_allocs, on_launches] = allocs("BM_ApiEnterExitStack");
    std::printf("    heap allocations once warm: %.0f in %.0f launches (stack off), %.0f in %.0f (stack on); "
                "target 0\n",
                off_allocs, off_launches, on_allocs, on_launches);
    std::printf("  API side of a launch, stack on: %7.1f ns = %5.2fx one stack walk of the same depth (%.1f ns); "
                "target <= 3x\n",
                api_stack, api_stack / walk, walk);
    std::printf("  the simulated platform itself: a bare cudaLaunchKernel %7.1f ns = %5.1fx one clock_gettime;\n"
                "    in a recording session %7.1f ns = %5.1fx: %.1f ns more, the recorder's API side and the\n"
                "    platform's callbacks and activity records together\n",
                bare, bare / clock, recorded, recorded / clock, recorded - bare);
    const double collector = get(rate_, "BM_CollectorEndToEnd");
    const double fwrite = get(rate_, "BM_FwriteSameBytes");
    std::printf("  collector end to end:      %7.0f lines/s = %5.2f of buffered fwrite of the same bytes "
                "(%.0f lines/s); target >= 0.5 (higher is better)\n",
                collector, collector / fwrite, fwrite);
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, double> rate_;
  std::map<std::string, std::pair<double, double>> allocs_;  // allocations, launches
};

}  // namespace
}  // namespace kovra::monitor

int main(int argc, char** argv) {
  bool check = false;
  if (!kovra::bench::InitializeBenchmarks(argc, argv, check)) return 1;
  kovra::monitor::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!check) {
    const kovra::monitor::Tail api_tail = kovra::monitor::ApiTail();
    const kovra::monitor::Tail clock_tail =
        kovra::monitor::Percentiles([] { benchmark::DoNotOptimize(kovra::SystemTime100ns()); }, 200'000);
    reporter.PrintRatios(api_tail, clock_tail);
  }
  benchmark::Shutdown();
  kovra::sim::Reset();
  std::filesystem::remove_all(kovra::bench::ScratchDir());
  return 0;
}
