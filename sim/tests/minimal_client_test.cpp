// A CUPTI client written only against the toolkit headers, as any tool would
// be. The one platform call builds the module image, the part a compiler
// produces for a real application.
#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <cstdlib>
#include <vector>

#include "kovra_sim/control.h"

namespace {

std::vector<CUpti_ActivityKind> g_kinds;
std::vector<std::pair<std::uint64_t, std::uint64_t>> g_times;

void CUPTIAPI OnRequest(uint8_t** buf, size_t* size, size_t* max) {
  *size = 1 << 16;
  *buf = static_cast<uint8_t*>(std::malloc(*size));
  *max = 0;
}

void CUPTIAPI OnComplete(CUcontext, uint32_t, uint8_t* buf, size_t, size_t valid) {
  CUpti_Activity* r = nullptr;
  while (cuptiActivityGetNextRecord(buf, valid, &r) == CUPTI_SUCCESS) {
    g_kinds.push_back(r->kind);
    if (r->kind == CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) {
      auto* k = reinterpret_cast<CUpti_ActivityKernel10*>(r);
      g_times.emplace_back(std::uint64_t{k->start}, std::uint64_t{k->end});
    } else if (r->kind == CUPTI_ACTIVITY_KIND_MEMCPY) {
      auto* m = reinterpret_cast<CUpti_ActivityMemcpy6*>(r);
      g_times.emplace_back(std::uint64_t{m->start}, std::uint64_t{m->end});
    } else if (r->kind == CUPTI_ACTIVITY_KIND_MEMSET) {
      auto* m = reinterpret_cast<CUpti_ActivityMemset4*>(r);
      g_times.emplace_back(std::uint64_t{m->start}, std::uint64_t{m->end});
    }
  }
  std::free(buf);
}

void CUPTIAPI OnCallback(void*, CUpti_CallbackDomain, CUpti_CallbackId, const void*) {}

TEST(MinimalClient, SubscribesLaunchesFlushesAndReadsRecords) {
  kovra::sim::FunctionDesc fn;
  fn.name = "scale";
  const std::vector<std::uint8_t> image = kovra::sim::BuildModuleImage({{fn}, true});

  CUpti_SubscriberHandle sub = nullptr;
  ASSERT_EQ(cuptiSubscribe(&sub, OnCallback, nullptr), CUPTI_SUCCESS);
  ASSERT_EQ(cuptiActivityRegisterCallbacks(OnRequest, OnComplete), CUPTI_SUCCESS);
  for (auto k : {CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_MEMSET}) {
    ASSERT_EQ(cuptiActivityEnable(k), CUPTI_SUCCESS);
  }
  std::uint64_t t0 = 0, t1 = 0;
  cuptiGetTimestamp(&t0);
  ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
  CUmodule mod = nullptr;
  CUfunction scale = nullptr;
  ASSERT_EQ(cuModuleLoadData(&mod, image.data()), CUDA_SUCCESS);
  ASSERT_EQ(cuModuleGetFunction(&scale, mod, "scale"), CUDA_SUCCESS);
  std::vector<char> host(1 << 20);
  void* dev = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, host.size()), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dev, host.data(), host.size(), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaLaunchKernel(kovra::sim::HostFunction(scale), dim3(256), dim3(256), nullptr, 0, nullptr), cudaSuccess);
  ASSERT_EQ(cudaMemset(dev, 0, host.size()), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  cuptiGetTimestamp(&t1);
  ASSERT_EQ(cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED), CUPTI_SUCCESS);

  EXPECT_EQ(g_kinds, (std::vector<CUpti_ActivityKind>{CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL,
                                                      CUPTI_ACTIVITY_KIND_MEMSET}));
  for (std::size_t i = 0; i < g_times.size(); ++i) {
    auto [start, end] = g_times[i];
    EXPECT_LE(t0, start);
    EXPECT_LT(start, end);
    EXPECT_LE(end, t1);
    if (i > 0) {
      EXPECT_GE(start, g_times[i - 1].second);  // one stream: in order, no overlap
    }
  }
  cudaFree(dev);
  EXPECT_EQ(cuptiUnsubscribe(sub), CUPTI_SUCCESS);
}

}  // namespace
