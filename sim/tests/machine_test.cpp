// The device model: stream timelines, launch validation, module images,
// and the subscriber's lifetime guarantee under concurrent calls.
#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <cupti_pcsampling.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kovra_sim/control.h"
#include "sim_test_client.h"

namespace kovra::sim {
namespace {

using testing::TestClient;

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }

  // Kernel start and end of each launch, in launch order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> KernelTimes(TestClient& client) {
    cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    client.ForEachRecord([&](CUpti_Activity* r) {
      auto* k = reinterpret_cast<CUpti_ActivityKernel10*>(r);
      out.emplace_back(std::uint64_t{k->start}, std::uint64_t{k->end});
    });
    return out;
  }
};

TEST_F(MachineTest, StreamsOverlapAndTheDefaultStreamSerialises) {
  TestClient client;
  client.RegisterBuffers();
  cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  CUstream a = CreateStream(), b = CreateStream();
  ASSERT_EQ(LaunchKernel(LaunchDesc{}), cudaSuccess);  // loads the kernel's module up front
  LaunchDesc k;
  // Long enough that the second launch is issued while the first still runs,
  // however slow the host (sanitizers, a loaded machine).
  k.duration_ns = 100'000'000;
  k.stream = a;
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  k.stream = b;
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  k.stream = nullptr;  // waits for both
  k.duration_ns = 1000;
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  ASSERT_EQ(Synchronize(), cudaSuccess);
  auto t = KernelTimes(client);
  ASSERT_EQ(t.size(), 4u);
  t.erase(t.begin());
  EXPECT_LT(t[1].first, t[0].second);  // the two streams run side by side
  EXPECT_GE(t[2].first, std::max(t[0].second, t[1].second));
  std::uint64_t now = 0;
  cuptiGetTimestamp(&now);
  EXPECT_GE(now, t[2].second);  // synchronize returned after the device finished
}

// Kernel-serialized PC sampling serialises kernels while it samples, as
// CUPTI documents: the second stream's kernel waits for the first's; in
// continuous mode the two still overlap.
TEST_F(MachineTest, KernelSerializedSamplingSerialisesStreams) {
  for (const auto mode : {CUPTI_PC_SAMPLING_COLLECTION_MODE_KERNEL_SERIALIZED, CUPTI_PC_SAMPLING_COLLECTION_MODE_CONTINUOUS}) {
    Reset();
    TestClient client;
    client.RegisterBuffers();
    cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
    CUstream a = CreateStream(), b = CreateStream();
    ASSERT_EQ(LaunchKernel(LaunchDesc{}), cudaSuccess);
    CUcontext ctx = nullptr;
    ASSERT_EQ(cuCtxGetCurrent(&ctx), CUDA_SUCCESS);
    CUpti_PCSamplingEnableParams enable{CUpti_PCSamplingEnableParamsSize, nullptr, ctx};
    ASSERT_EQ(cuptiPCSamplingEnable(&enable), CUPTI_SUCCESS);
    CUpti_PCSamplingConfigurationInfo attr{};
    attr.attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_COLLECTION_MODE;
    attr.attributeData.collectionModeData.collectionMode = mode;
    CUpti_PCSamplingConfigurationInfoParams config{CUpti_PCSamplingConfigurationInfoParamsSize, nullptr, ctx, 1, &attr};
    ASSERT_EQ(cuptiPCSamplingSetConfigurationAttribute(&config), CUPTI_SUCCESS);
    LaunchDesc k;
    k.duration_ns = 100'000'000;
    k.stream = a;
    ASSERT_EQ(LaunchKernel(k), cudaSuccess);
    k.stream = b;
    ASSERT_EQ(LaunchKernel(k), cudaSuccess);
    ASSERT_EQ(Synchronize(), cudaSuccess);
    CUpti_PCSamplingDisableParams disable{CUpti_PCSamplingDisableParamsSize, nullptr, ctx};
    EXPECT_EQ(cuptiPCSamplingDisable(&disable), CUPTI_SUCCESS);
    auto t = KernelTimes(client);
    ASSERT_EQ(t.size(), 3u);
    if (mode == CUPTI_PC_SAMPLING_COLLECTION_MODE_KERNEL_SERIALIZED) {
      EXPECT_GE(t[2].first, t[1].second);
    } else {
      EXPECT_LT(t[2].first, t[1].second);
    }
  }
}

// Host memory behind allocations is recycled: a reused block must hold the
// whole of a larger request (ASan sees an undersized one) and carry the bytes
// written through it.
TEST_F(MachineTest, RecycledMemoryHoldsEveryRequestWhole) {
  for (std::size_t bytes : {std::size_t{4096}, std::size_t{6000}, std::size_t{1} << 20, std::size_t{100}}) {
    void* small = nullptr;
    ASSERT_EQ(cudaMalloc(&small, 4096), cudaSuccess);
    ASSERT_EQ(cudaFree(small), cudaSuccess);
    void* dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, bytes), cudaSuccess) << bytes;
    ASSERT_EQ(cudaMemset(dev, 0x5A, bytes), cudaSuccess) << bytes;
    std::vector<unsigned char> back(bytes);
    ASSERT_EQ(cudaMemcpy(back.data(), dev, bytes, cudaMemcpyDeviceToHost), cudaSuccess) << bytes;
    EXPECT_EQ(std::count(back.begin(), back.end(), 0x5A), static_cast<std::ptrdiff_t>(bytes)) << bytes;
    ASSERT_EQ(cudaFree(dev), cudaSuccess);
  }
}

TEST_F(MachineTest, LaunchesAreValidatedAgainstDeviceAndFunction) {
  LaunchDesc k;
  k.block = {2048, 1, 1};
  EXPECT_EQ(LaunchKernel(k), cudaErrorInvalidConfiguration);
  k.block = {1024, 1, 1};
  k.registers = 255;
  k.kernel = "fat";
  EXPECT_EQ(LaunchKernel(k), cudaErrorLaunchOutOfResources);
  k.kernel = "fine";
  k.registers = 32;
  k.grid = {0, 1, 1};
  EXPECT_EQ(LaunchKernel(k), cudaErrorInvalidConfiguration);
  int not_a_kernel = 0;
  EXPECT_EQ(cudaLaunchKernel(&not_a_kernel, dim3(1), dim3(1), nullptr, 0, nullptr), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(MachineTest, CorruptImagesAreRefused) {
  ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
  FunctionDesc f;
  f.name = "k";
  auto image = BuildModuleImage({{f}, true});
  CUmodule mod = nullptr;
  auto bad_count = image;
  bad_count[20] = 0xff;  // function count far beyond the bytes
  bad_count[21] = 0xff;
  EXPECT_EQ(cuModuleLoadData(&mod, bad_count.data()), CUDA_ERROR_INVALID_IMAGE);
  auto bad_magic = image;
  bad_magic[0] = 'X';
  EXPECT_EQ(cuModuleLoadData(&mod, bad_magic.data()), CUDA_ERROR_INVALID_IMAGE);
  ASSERT_EQ(cuModuleLoadData(&mod, image.data()), CUDA_SUCCESS);
  CUfunction fn = nullptr;
  EXPECT_EQ(cuModuleGetFunction(&fn, mod, "missing"), CUDA_ERROR_NOT_FOUND);
  EXPECT_EQ(cuModuleGetFunction(&fn, mod, "k"), CUDA_SUCCESS);
}

TEST_F(MachineTest, UnsubscribeWaitsForCallbacksRunningOnOtherThreads) {
  struct State {
    std::atomic<bool> released{false};
    std::atomic<bool> late{false};
    std::atomic<int> calls{0};
  } state;
  auto cb = [](void* user, CUpti_CallbackDomain, CUpti_CallbackId, const void*) {
    auto* s = static_cast<State*>(user);
    ++s->calls;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (s->released.load()) s->late = true;  // ran after cuptiUnsubscribe returned
  };
  CUpti_SubscriberHandle sub = nullptr;
  ASSERT_EQ(cuptiSubscribe(&sub, cb, &state), CUPTI_SUCCESS);
  cuptiEnableDomain(1, sub, CUPTI_CB_DOMAIN_RUNTIME_API);
  ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        int d = 0;
        cudaGetDevice(&d);
      }
    });
  }
  while (state.calls < 20) std::this_thread::yield();
  ASSERT_EQ(cuptiUnsubscribe(sub), CUPTI_SUCCESS);
  state.released = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(state.late);
}

}  // namespace
}  // namespace kovra::sim
