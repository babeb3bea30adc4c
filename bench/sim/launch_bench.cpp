// Cost of one simulated kernel launch (cudaLaunchKernel, with its nested
// driver call) without a CUPTI subscriber, with a subscriber whose callback
// returns at once, and with that subscriber plus kernel activity records.
// Prints each case as a ratio of the first, measured in the same process, so
// later benchmarks can quote the recorder's callback cost against it. Each
// checks before timing that the launch is accepted (the records case, after
// timing, that every launch gave its record) and stops the run otherwise;
// `--setup_check` runs only the checks.
#include <benchmark/benchmark.h>

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench_session.h"
#include "kovra_bench_commit.h"
#include "kovra_sim/control.h"

namespace {

using kovra::bench::BenchKernel;
using kovra::bench::PrepareKernel;
using kovra::bench::SetupFailed;

cudaError_t LaunchOnce(const void* stub) { return cudaLaunchKernel(stub, dim3(1), dim3(128), nullptr, 0, nullptr); }

void Launch(benchmark::State& state, const BenchKernel& kernel, const char* name) {
  if (LaunchOnce(kernel.stub) != cudaSuccess) {
    SetupFailed(name, "the platform refused cudaLaunchKernel with the kernel's host stub");
  }
  for (auto _ : state) benchmark::DoNotOptimize(LaunchOnce(kernel.stub));
  state.SetItemsProcessed(state.iterations());
}

// Kernel records the completion function saw.
std::atomic<std::uint64_t> g_kernel_records{0};

void CUPTIAPI Ignore(void*, CUpti_CallbackDomain, CUpti_CallbackId, const void*) {}
void CUPTIAPI Request(uint8_t** buf, size_t* size, size_t* max) {
  *size = 1 << 16;
  *buf = static_cast<uint8_t*>(std::malloc(*size));
  *max = 0;
}
void CUPTIAPI Complete(CUcontext, uint32_t, uint8_t* buf, size_t, size_t valid) {
  CUpti_Activity* record = nullptr;
  while (cuptiActivityGetNextRecord(buf, valid, &record) == CUPTI_SUCCESS) {
    if (record->kind == CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) g_kernel_records.fetch_add(1);
  }
  std::free(buf);
}

CUpti_SubscriberHandle Subscribe() {
  CUpti_SubscriberHandle sub = nullptr;
  if (cuptiSubscribe(&sub, Ignore, nullptr) != CUPTI_SUCCESS) SetupFailed("subscriber", "cuptiSubscribe refused");
  cuptiEnableDomain(1, sub, CUPTI_CB_DOMAIN_RUNTIME_API);
  cuptiEnableDomain(1, sub, CUPTI_CB_DOMAIN_DRIVER_API);
  cuptiEnableDomain(1, sub, CUPTI_CB_DOMAIN_RESOURCE);
  return sub;
}

void BM_LaunchNoSubscriber(benchmark::State& state) {
  Launch(state, PrepareKernel("BM_LaunchNoSubscriber"), "BM_LaunchNoSubscriber");
}
BENCHMARK(BM_LaunchNoSubscriber);

void BM_LaunchSubscriberReturnsAtOnce(benchmark::State& state) {
  const BenchKernel kernel = PrepareKernel("BM_LaunchSubscriberReturnsAtOnce");
  CUpti_SubscriberHandle sub = Subscribe();
  Launch(state, kernel, "BM_LaunchSubscriberReturnsAtOnce");
  cuptiUnsubscribe(sub);
}
BENCHMARK(BM_LaunchSubscriberReturnsAtOnce);

void BM_LaunchSubscriberAndKernelRecords(benchmark::State& state) {
  const char* name = "BM_LaunchSubscriberAndKernelRecords";
  const BenchKernel kernel = PrepareKernel(name);
  CUpti_SubscriberHandle sub = Subscribe();
  if (cuptiActivityRegisterCallbacks(Request, Complete) != CUPTI_SUCCESS ||
      cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) != CUPTI_SUCCESS) {
    SetupFailed(name, "the platform refused the activity set-up");
  }
  g_kernel_records = 0;
  Launch(state, kernel, name);
  cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
  cuptiUnsubscribe(sub);
  const auto expected = static_cast<std::uint64_t>(state.iterations()) + 1;
  if (g_kernel_records.load() != expected) {
    SetupFailed(name, std::to_string(expected) + " launches gave " + std::to_string(g_kernel_records.load()) +
                          " kernel records");
  }
}
BENCHMARK(BM_LaunchSubscriberAndKernelRecords);

// Collects per-iteration times and prints them as ratios of the baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) times_[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto base = times_.find("BM_LaunchNoSubscriber");
    if (base == times_.end() || base->second.first <= 0 || base->second.second <= 0) return;
    // CPU time is the steadier figure on a shared machine; both are printed.
    for (const auto& [name, t] : times_) {
      std::printf("ratio %-40s real %.2f  cpu %.2f  x BM_LaunchNoSubscriber\n", name.c_str(),
                  t.first / base->second.first, t.second / base->second.second);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;  // real, cpu per iteration
};

}  // namespace

int main(int argc, char** argv) {
  bool check = false;
  if (!kovra::bench::InitializeBenchmarks(argc, argv, check)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  kovra::sim::Reset();
  return 0;
}
