// Cost of one simulated kernel launch (cudaLaunchKernel, with its nested
// driver call) without a CUPTI subscriber, with a subscriber whose callback
// returns at once, and with that subscriber plus kernel activity records.
// Prints each case as a ratio of the first, measured in the same process, so
// later benchmarks can quote the recorder's callback cost against it.
#include <benchmark/benchmark.h>

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "kovra_sim/control.h"

namespace {

CUfunction PrepareKernel() {
  kovra::sim::Reset();
  kovra::sim::FunctionDesc fn;
  fn.name = "bench_kernel";
  fn.duration_ns = 1000;
  CUmodule mod = nullptr;
  if (kovra::sim::LoadModule({{fn}, true}, &mod) != CUDA_SUCCESS) std::abort();
  return kovra::sim::FindFunction("bench_kernel");
}

void Launch(benchmark::State& state, CUfunction f) {
  const void* stub = kovra::sim::HostFunction(f);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cudaLaunchKernel(stub, dim3(1), dim3(128), nullptr, 0, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}

void CUPTIAPI Ignore(void*, CUpti_CallbackDomain, CUpti_CallbackId, const void*) {}
void CUPTIAPI Request(uint8_t** buf, size_t* size, size_t* max) {
  *size = 1 << 16;
  *buf = static_cast<uint8_t*>(std::malloc(*size));
  *max = 0;
}
void CUPTIAPI Complete(CUcontext, uint32_t, uint8_t* buf, size_t, size_t) { std::free(buf); }

CUpti_SubscriberHandle Subscribe() {
  CUpti_SubscriberHandle sub = nullptr;
  if (cuptiSubscribe(&sub, Ignore, nullptr) != CUPTI_SUCCESS) std::abort();
  cuptiEnableDomain(1, sub, CUPTI_CB_DOMAIN_RUNTIME_API);
  cuptiEnableDomain(1, sub, CUPTI_CB_DOMAIN_DRIVER_API);
  cuptiEnableDomain(1, sub, CUPTI_CB_DOMAIN_RESOURCE);
  return sub;
}

void BM_LaunchNoSubscriber(benchmark::State& state) {
  CUfunction f = PrepareKernel();
  Launch(state, f);
}
BENCHMARK(BM_LaunchNoSubscriber);

void BM_LaunchSubscriberReturnsAtOnce(benchmark::State& state) {
  CUfunction f = PrepareKernel();
  CUpti_SubscriberHandle sub = Subscribe();
  Launch(state, f);
  cuptiUnsubscribe(sub);
}
BENCHMARK(BM_LaunchSubscriberReturnsAtOnce);

void BM_LaunchSubscriberAndKernelRecords(benchmark::State& state) {
  CUfunction f = PrepareKernel();
  CUpti_SubscriberHandle sub = Subscribe();
  cuptiActivityRegisterCallbacks(Request, Complete);
  cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  Launch(state, f);
  cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
  cuptiUnsubscribe(sub);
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
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  kovra::sim::Reset();
  return 0;
}
