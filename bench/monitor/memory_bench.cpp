// The API side of one allocation with track_memory on, against one
// clock_gettime measured in the same run, in the processor time of the
// measuring thread: the callbacks a cudaMalloc makes (the runtime call's
// entry and exit, and those of the cuMemAlloc it makes inside with the same
// correlation id) and the match the collector makes when the memory record
// comes, with stack capture off. Before timing, a real cudaMalloc and cudaFree
// in a recording session must come out as two complete memory_event lines,
// and one round of these callbacks must leave an entry with its API times and
// scope; otherwise the run stops. `--setup_check` runs only the checks.

#include <benchmark/benchmark.h>
#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_session.h"
#include "kovra_bench_commit.h"
#include "kovra_sim/control.h"
#include "nested_api_call.h"
#include "monitor/cupti_backend.h"
#include "monitor/monitor.h"
#include "monitor/monitor_testing.h"
#include "platform/clock.h"
#include "runtime/runtime.h"

namespace kovra::monitor {
namespace {

using bench::FreshBase;
using bench::SetupFailed;

void StartSession(const char* benchmark, const std::string& base) {
  InitOptions options;
  options.app_name = "bench";
  options.log_path = base;
  options.enable_profiling = false;
  options.enable_stack_trace = false;
  options.track_memory = true;
  if (!Init(options)) SetupFailed(benchmark, "init refused to start a session");
  if (MonitorBackend() == nullptr || !MonitorBackend()->active()) SetupFailed(benchmark, "GPU tracing did not start");
}

// The callbacks of one cudaMalloc as CUPTI makes them, with real parameter
// blocks: the runtime call, the cuMemAlloc inside it, their exits.
class AllocCallbacks {
 public:
  AllocCallbacks() {
    runtime_params_.devPtr = &pointer_;
    runtime_params_.size = 4096;
    driver_params_.dptr = &device_pointer_;
    driver_params_.bytesize = 4096;
    Fill(call_.runtime(), "cudaMalloc", &runtime_params_, &runtime_result_);
    Fill(call_.driver(), "cuMemAlloc_v2", &driver_params_, &driver_result_);
  }

  // Entry and exit of one allocation, then the match its memory record makes.
  void Allocate(CuptiBackend& backend) { call_.CallAndMatch(backend); }
  void Call(CuptiBackend& backend) { call_.Call(backend); }
  std::uint32_t last_correlation_id() const { return call_.last_correlation_id(); }

 private:
  static void Fill(CUpti_CallbackData& data, const char* function, const void* params, void* result) {
    data.functionName = function;
    data.functionParams = params;
    data.functionReturnValue = result;
  }

  bench::NestedApiCall call_{CUPTI_RUNTIME_TRACE_CBID_cudaMalloc_v3020, CUPTI_DRIVER_TRACE_CBID_cuMemAlloc_v2};
  void* pointer_ = nullptr;
  CUdeviceptr device_pointer_ = 0;
  cudaMalloc_v3020_params runtime_params_{};
  cuMemAlloc_v2_params driver_params_{};
  cudaError_t runtime_result_ = cudaSuccess;
  CUresult driver_result_ = CUDA_SUCCESS;
};

// The memory_event lines of a session's device files that name their call.
std::size_t CompleteMemoryLines(const std::string& base) {
  std::size_t n = 0;
  for (int i = 0; std::filesystem::exists(base + ".device." + std::to_string(i) + ".log"); ++i) {
    std::ifstream in(base + ".device." + std::to_string(i) + ".log");
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"type\":\"records_lost\"") != std::string::npos) return 0;
      const bool memory = line.find("\"type\":\"memory_event\"") != std::string::npos;
      if (memory && (line.find("\"api_name\":\"cudaMalloc\"") != std::string::npos ||
                     line.find("\"api_name\":\"cudaFree\"") != std::string::npos)) {
        ++n;
      }
    }
  }
  return n;
}

void BM_ClockGettime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SystemTime100ns());
}

void BM_AllocApiSide(benchmark::State& state) {
  const char* name = "BM_AllocApiSide";
  sim::Reset();
  const std::string base = FreshBase("alloc");
  StartSession(name, base);
  CuptiBackend& backend = *MonitorBackend();
  // A real allocation and free first: both must reach the file whole.
  void* p = nullptr;
  if (cudaMalloc(&p, 4096) != cudaSuccess || cudaFree(p) != cudaSuccess) {
    SetupFailed(name, "the platform refused cudaMalloc or cudaFree");
  }
  AllocCallbacks alloc;
  alloc.Call(backend);
  bool found = false;
  backend.TakePending(alloc.last_correlation_id(), [&](const LaunchMetadata& m) {
    found = m.api_start_ns > 0 && m.api_exit_ns >= m.api_start_ns && m.user_scope[0] != '\0';
  });
  if (!found) SetupFailed(name, "the allocation left no entry with its API times and scope");
  for (auto _ : state) alloc.Allocate(backend);
  Shutdown();
  if (CompleteMemoryLines(base) != 2) {
    SetupFailed(name, "the real cudaMalloc and cudaFree did not come out as two complete memory_event lines");
  }
}

BENCHMARK(BM_ClockGettime);
BENCHMARK(BM_AllocApiSide);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations != 0) ns_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    const double clock = ns_.count("BM_ClockGettime") ? ns_.at("BM_ClockGettime") : 0.0;
    const double alloc = ns_.count("BM_AllocApiSide") ? ns_.at("BM_AllocApiSide") : 0.0;
    std::printf("\nratios against baselines of the same run, processor time (code: %s)\n", KOVRA_BENCH_COMMIT);
    std::printf("  API side of an allocation (track_memory, stack off): %7.1f ns = %5.1fx one clock_gettime "
                "(%.1f ns); target <= 10x\n",
                alloc, clock > 0 ? alloc / clock : 0.0, clock);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace
}  // namespace kovra::monitor

int main(int argc, char** argv) {
  bool check = false;
  if (!kovra::bench::InitializeBenchmarks(argc, argv, check)) return 1;
  kovra::monitor::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!check) reporter.PrintRatios();
  benchmark::Shutdown();
  kovra::sim::Reset();
  std::filesystem::remove_all(kovra::bench::ScratchDir());
  return 0;
}
