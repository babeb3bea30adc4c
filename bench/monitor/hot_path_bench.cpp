// The recorder's per-event costs, each against a baseline measured in the same
// process:
//  - the API side of one launch (entry and exit callbacks, and the match the
//    collector makes later), with stack capture off, against one
//    clock_gettime; its median and 99th percentile, and the heap allocations
//    it makes once warm (this binary counts every operator new);
//  - the same with stack capture on, against one stack walk of the same depth;
//  - the collector end to end (walk the CUPTI buffers, join, format, write)
//    against writing the same bytes with buffered fwrite.
// The ratios are printed at the end; lower is cheaper except where noted.

#include <benchmark/benchmark.h>
#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "bench_session.h"
#include "kovra_sim/control.h"
#include "monitor/cupti_backend.h"
#include "monitor/event_ring.h"
#include "monitor/monitor.h"
#include "platform/clock.h"
#include "platform/stack_trace.h"
#include "profiling/call_stack.h"
#include "runtime/runtime.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Every allocation of the process goes through these, so a loop's count of
// them is exact. They pair malloc with free behind the operators' backs, which
// GCC flags wherever it inlines them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kovra::monitor {
namespace {

namespace fs = std::filesystem;
using bench::PrepareKernel;
using bench::ScratchDir;

bool StartSession(bool stack, const std::string& name) {
  InitOptions options;
  options.app_name = "bench";
  options.log_path = ScratchDir() + "/" + name;
  options.enable_profiling = false;
  options.enable_kernel_details = true;
  options.enable_stack_trace = stack;
  return Init(options);
}

// One launch's callbacks as CUPTI makes them: the entry and exit of
// cudaLaunchKernel, with its real parameter block.
class LaunchCallbacks {
 public:
  explicit LaunchCallbacks(CUfunction function) {
    params_.func = function;
    params_.gridDim = dim3(64);
    params_.blockDim = dim3(128);
    params_.args = nullptr;
    params_.sharedMem = 0;
    params_.stream = nullptr;
    cuCtxGetCurrent(&context_);
    data_.functionName = "cudaLaunchKernel";
    data_.symbolName = "bench_kernel";
    data_.functionParams = &params_;
    data_.functionReturnValue = &result_;
    data_.context = context_;
  }

  // Entry and exit of one launch, then the match its activity record makes.
  [[gnu::noinline]] void Launch(CuptiBackend& backend) {
    data_.correlationId = ++correlation_id_;
    data_.callbackSite = CUPTI_API_ENTER;
    DispatchCallback(&backend, CUPTI_CB_DOMAIN_RUNTIME_API, kCallbackId, &data_);
    data_.callbackSite = CUPTI_API_EXIT;
    DispatchCallback(&backend, CUPTI_CB_DOMAIN_RUNTIME_API, kCallbackId, &data_);
    backend.TakePending(correlation_id_, [](const LaunchMetadata& m) { benchmark::DoNotOptimize(m.api_exit_ns); });
  }

 private:
  static constexpr CUpti_CallbackId kCallbackId = CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000;
  cudaLaunchKernel_v7000_params params_{};
  CUpti_CallbackData data_{};
  CUcontext context_ = nullptr;
  cudaError_t result_ = cudaSuccess;
  std::uint32_t correlation_id_ = 1'000'000;
};

void BM_ClockGettime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SystemTime100ns());
}

void ApiSide(benchmark::State& state, bool stack) {
  LaunchCallbacks launch(PrepareKernel());
  if (!StartSession(stack, stack ? "api_stack" : "api")) std::abort();
  CuptiBackend& backend = *MonitorBackend();
  for (int i = 0; i < 1000; ++i) launch.Launch(backend);  // warm: caches, table, names
  const std::uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) launch.Launch(backend);
  const std::uint64_t allocations = g_allocations.load() - allocations_before;
  Shutdown();
  state.counters["allocs_per_launch"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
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
  LaunchCallbacks launch(PrepareKernel());
  if (!StartSession(false, "tail")) std::abort();
  CuptiBackend& backend = *MonitorBackend();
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
  CUfunction f = PrepareKernel();
  if (!StartSession(false, "collector")) std::abort();
  ShutdownMonitor();  // the runtime stays installed; this thread consumes
  CuptiBackend backend;
  MonitorOptions options;
  options.enable_kernel_details = true;
  backend.Initialize(options);
  backend.Start();
  EventRing::ConsumerScope consumer(
      GlobalEventRing(), [](void*, const ActivityRecord& record) { WriteRecord(record); }, nullptr);
  constexpr int kBatch = 2048;
  const void* stub = sim::HostFunction(f);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) cudaLaunchKernel(stub, dim3(64), dim3(128), nullptr, 0, nullptr);
    cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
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

BENCHMARK(BM_ClockGettime);
BENCHMARK(BM_ApiEnterExit);
BENCHMARK(BM_StackWalkBaseline);
BENCHMARK(BM_ApiEnterExitStack);
BENCHMARK(BM_CollectorEndToEnd);
BENCHMARK(BM_FwriteSameBytes);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
        rate_[run.benchmark_name()] = it->second.value;
      }
      if (auto it = run.counters.find("allocs_per_launch"); it != run.counters.end()) {
        allocs_[run.benchmark_name()] = it->second.value;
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
    std::printf("\nratios against baselines of the same run\n");
    std::printf("  API enter+exit, stack off: %7.1f ns = %5.1fx one clock_gettime (%.1f ns); target <= 10x\n", api,
                api / clock, clock);
    std::printf("    single launches: p50 %5.1fx, p99 %5.1fx one clock_gettime (p50 %.0f ns, p99 %.0f ns); "
                "target p99 <= 30x\n",
                api_tail.p50 / std::max(clock_tail.p50, clock), api_tail.p99 / std::max(clock_tail.p50, clock),
                api_tail.p50, api_tail.p99);
    std::printf("    heap allocations per launch once warm: %.4f (stack off), %.4f (stack on); target 0\n",
                get(allocs_, "BM_ApiEnterExit"), get(allocs_, "BM_ApiEnterExitStack"));
    std::printf("  API enter+exit, stack on:  %7.1f ns = %5.2fx one stack walk of the same depth (%.1f ns); "
                "target <= 3x\n",
                api_stack, api_stack / walk, walk);
    const double collector = get(rate_, "BM_CollectorEndToEnd");
    const double fwrite = get(rate_, "BM_FwriteSameBytes");
    std::printf("  collector end to end:      %7.0f lines/s = %5.2f of buffered fwrite of the same bytes "
                "(%.0f lines/s); target >= 0.5 (higher is better)\n",
                collector, collector / fwrite, fwrite);
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, double> rate_;
  std::map<std::string, double> allocs_;
};

}  // namespace
}  // namespace kovra::monitor

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kovra::monitor::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const kovra::monitor::Tail api_tail = kovra::monitor::ApiTail();
  const kovra::monitor::Tail clock_tail =
      kovra::monitor::Percentiles([] { benchmark::DoNotOptimize(kovra::SystemTime100ns()); }, 200'000);
  reporter.PrintRatios(api_tail, clock_tail);
  benchmark::Shutdown();
  kovra::sim::Reset();
  std::filesystem::remove_all(kovra::monitor::ScratchDir());
  return 0;
}
