// Collectives: the kernel's window from this rank's arrival to the last
// arrival plus the ring model's time, the rendezvous files, the straggler
// delay and a rank that never comes. The other ranks of a group are stood in
// for by the files they would post, so the test runs in one process.
#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kovra_sim/control.h"
#include "sim_test_client.h"

namespace kovra::sim {
namespace {

namespace fs = std::filesystem;
using testing::TestClient;

struct Window {
  std::string name;
  std::uint64_t start = 0, end = 0;
};

class CollectiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    folder_ = fs::temp_directory_path() /
              ("kovra_sim_collective_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    client_.RegisterBuffers();
    cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  }
  void TearDown() override {
    Reset();
    fs::remove_all(folder_);
  }

  std::vector<Window> Kernels() {
    cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
    std::vector<Window> out;
    client_.ForEachRecord([&](CUpti_Activity* r) {
      auto* k = reinterpret_cast<CUpti_ActivityKernel10*>(r);
      out.push_back({k->name, k->start, k->end});
    });
    return out;
  }

  void PostFor(std::uint64_t call, int rank, std::uint64_t arrival_ns) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / (std::to_string(call) + "." + std::to_string(rank))) << arrival_ns << "\n";
  }

  CollectiveGroup Group(int rank, int world_size) {
    CollectiveGroup g;
    g.folder = folder_.string();
    g.rank = rank;
    g.world_size = world_size;
    return g;
  }

  fs::path folder_;
  TestClient client_;
};

TEST_F(CollectiveTest, RingModelAndKernelNames) {
  const std::size_t mib = 1 << 20;
  // bytes per ns = GB/s: 2 (n-1)/n of the buffer for an all-reduce, (n-1)/n
  // for the halves, the whole buffer for a broadcast, plus a latency per step.
  EXPECT_EQ(RingTransferNs(CollectiveOp::kAllReduce, 4 * mib, 4, 50.0, 5000), 2000 + 6 * 5000 + 125830u);
  EXPECT_EQ(RingTransferNs(CollectiveOp::kAllGather, 4 * mib, 4, 50.0, 5000), 2000 + 3 * 5000 + 62915u);
  EXPECT_EQ(RingTransferNs(CollectiveOp::kReduceScatter, 4 * mib, 4, 50.0, 5000), 2000 + 3 * 5000 + 62915u);
  EXPECT_EQ(RingTransferNs(CollectiveOp::kBroadcast, 4 * mib, 4, 50.0, 5000), 2000 + 3 * 5000 + 83887u);
  EXPECT_EQ(RingTransferNs(CollectiveOp::kAllReduce, 4 * mib, 1, 50.0, 5000), 2000u);
  // Twice the ranks: 2 (n-1)/n of the buffer goes from 1.5 to 1.75 times it, the steps from 6 to 14.
  EXPECT_EQ(RingTransferNs(CollectiveOp::kAllReduce, 4 * mib, 8, 50.0, 5000), 2000 + 14 * 5000 + 146801u);

  CollectiveDesc d;
  EXPECT_EQ(CollectiveKernelName(d), "ncclDevKernel_AllReduce_Sum_f32_RING_LL");
  d.op = CollectiveOp::kReduceScatter;
  d.dtype = "bf16";
  EXPECT_EQ(CollectiveKernelName(d), "ncclDevKernel_ReduceScatter_Sum_bf16_RING_LL");
  d.op = CollectiveOp::kAllGather;
  EXPECT_EQ(CollectiveKernelName(d), "ncclDevKernel_AllGather_RING_LL");
  d.op = CollectiveOp::kBroadcast;
  EXPECT_EQ(CollectiveKernelName(d), "ncclDevKernel_Broadcast_RING_LL");
}

TEST_F(CollectiveTest, OutsideAGroupOrWithABadRankTheCallIsRefused) {
  EXPECT_EQ(Collective(CollectiveDesc{}), cudaErrorInvalidValue);
  EXPECT_FALSE(CollectiveInit(Group(2, 2)));
  EXPECT_FALSE(CollectiveInit(Group(-1, 2)));
  EXPECT_FALSE(CollectiveInit(Group(0, 0)));
  ASSERT_TRUE(CollectiveInit(Group(0, 1)));
  CollectiveFinalize();
  EXPECT_EQ(Collective(CollectiveDesc{}), cudaErrorInvalidValue);
  EXPECT_TRUE(Kernels().empty());
}

TEST_F(CollectiveTest, ALoneRankRunsAfterItsInputAndTheDelayMakesItLate) {
  ASSERT_TRUE(CollectiveInit(Group(0, 1)));
  CUstream s = CreateStream();
  // Input produced on another stream, far enough ahead that however slow
  // the launch (a sanitizer build), the device waits for it.
  const std::uint64_t ready = StreamReadyNs(s) + 2'000'000'000;
  CollectiveDesc d;
  d.stream = s;
  d.ready_ns = ready;
  ASSERT_EQ(Collective(d), cudaSuccess);
  SetCollectiveDelay(2'000'000, 1);
  d.ready_ns = 0;
  ASSERT_EQ(Collective(d), cudaSuccess);  // delayed
  ASSERT_EQ(Collective(d), cudaSuccess);  // on time again
  // Computation that waits for the collective, as for an event recorded after it.
  const std::uint64_t after = StreamReadyNs(s);
  CUstream other = CreateStream();
  StreamWaitUntil(other, after + 1'000'000);
  LaunchDesc compute;
  compute.stream = other;
  ASSERT_EQ(LaunchKernel(compute), cudaSuccess);
  const auto k = Kernels();
  ASSERT_EQ(k.size(), 4u);
  EXPECT_EQ(k[3].start, after + 1'000'000);
  EXPECT_EQ(k[0].name, "ncclDevKernel_AllReduce_Sum_f32_RING_LL");
  EXPECT_EQ(k[0].start, ready);
  EXPECT_EQ(k[0].end - k[0].start, 2000u);
  EXPECT_GE(k[1].start, k[0].end + 2'000'000);
  EXPECT_EQ(k[1].end - k[1].start, 2000u);
  EXPECT_LT(k[2].start, k[1].end + 1'000'000);
  // Nothing is written for a group of one.
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(CollectiveTest, TheKernelEndsWhenTheLastRankHasArrivedPlusTheTransfer) {
  CollectiveGroup g = Group(0, 3);
  ASSERT_TRUE(CollectiveInit(g));
  CUstream s = CreateStream();
  // Rank 2 comes 2 s later on the device: far beyond anything the host takes here.
  const std::uint64_t late = StreamReadyNs(s) + 2'000'000'000;
  PostFor(0, 1, late - 5'000'000);
  PostFor(0, 2, late);
  CollectiveDesc d;
  d.bytes = 8 << 20;
  d.stream = s;
  ASSERT_EQ(Collective(d), cudaSuccess);
  // The second call: this rank is last.
  const std::uint64_t early = StreamReadyNs(s);
  PostFor(1, 1, early);
  PostFor(1, 2, early);
  d.op = CollectiveOp::kBroadcast;
  ASSERT_EQ(Collective(d), cudaSuccess);
  const auto k = Kernels();
  ASSERT_EQ(k.size(), 2u);
  EXPECT_LT(k[0].start, late - 10'000'000);  // started when launched, then waited
  EXPECT_EQ(k[0].end, late + RingTransferNs(CollectiveOp::kAllReduce, 8 << 20, 3, g.bus_gbps, g.step_latency_ns));
  EXPECT_EQ(k[1].name, "ncclDevKernel_Broadcast_RING_LL");
  EXPECT_GE(k[1].start, k[0].end);
  EXPECT_EQ(k[1].end - k[1].start, RingTransferNs(CollectiveOp::kBroadcast, 8 << 20, 3, g.bus_gbps, g.step_latency_ns));
  // This rank posted both calls; the first post went once every rank had posted the second.
  EXPECT_FALSE(fs::exists(folder_ / "0.0"));
  std::uint64_t posted = 0;
  std::ifstream(folder_ / "1.0") >> posted;
  EXPECT_EQ(posted, k[1].start);
}

TEST_F(CollectiveTest, ARankThatNeverComesFailsTheLaunchAtTheTimeout) {
  CollectiveGroup g = Group(1, 2);
  g.timeout_ms = 50;
  ASSERT_TRUE(CollectiveInit(g));
  EXPECT_EQ(Collective(CollectiveDesc{}), cudaErrorLaunchTimeout);
  EXPECT_TRUE(Kernels().empty());
  // The failed call counts: the next one is the group's second.
  PostFor(1, 0, StreamReadyNs(nullptr));
  EXPECT_EQ(Collective(CollectiveDesc{}), cudaSuccess);
  EXPECT_EQ(Kernels().size(), 1u);
}

}  // namespace
}  // namespace kovra::sim
