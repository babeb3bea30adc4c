// Activity records: layouts, walking, buffer completion, flushing, delivery.
#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <chrono>
#include <set>
#include <thread>

#include "kovra_sim/control.h"
#include "sim_test_client.h"

namespace kovra::sim {
namespace {

using testing::TestClient;

// Each test runs between two Reset calls and starts with a 64 KiB client buffer; several tests
// shrink that size before creating their client.
class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset(7);
    TestClient::buffer_size = 65536;
  }
  void TearDown() override { Reset(); }

  // ASSERT_EQ in a void helper returns only from the helper, so a refused kind fails the test but
  // does not stop its body.
  void EnableAll() {
    for (auto k : {CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_MEMSET, CUPTI_ACTIVITY_KIND_KERNEL,
                   CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_MEMCPY2}) {
      ASSERT_EQ(cuptiActivityEnable(k), CUPTI_SUCCESS);
    }
  }
};

TEST_F(ActivityTest, RecordsCarryTheWorkloadInTheirOwnLayouts) {
  // Two devices, so the peer copy can go from device 0 to a distinct device 1.
  ConfigureDevices({DeviceConfig{}, DeviceConfig{}});
  TestClient client;
  ASSERT_EQ(client.RegisterBuffers(), CUPTI_SUCCESS);
  EnableAll();
  std::uint64_t before = 0;
  cuptiGetTimestamp(&before);

  LaunchDesc k;
  k.kernel = "gemm";
  k.grid = {8, 2, 1};
  k.block = {64, 2, 1};
  k.dynamic_shared_bytes = 2048;
  // A fixed duration_ns makes the record's end minus start exactly 30000.
  k.duration_ns = 30000;
  k.registers = 40;
  k.static_shared_bytes = 1024;
  k.local_bytes_per_thread = 16;
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  CopyDesc c;
  c.kind = CopyKind::kHtoD;
  c.bytes = 1 << 16;
  // Pinned host memory must show up as the record's source kind, since the copy is host-to-device.
  c.host_memory = MemoryKind::kPinned;
  ASSERT_EQ(Memcpy(c), cudaSuccess);
  SetDesc s;
  s.bytes = 512;
  s.value = 0x5a;
  s.memory = MemoryKind::kManaged;
  s.async = true;
  ASSERT_EQ(Memset(s), cudaSuccess);
  CopyDesc p;
  p.kind = CopyKind::kPtoP;
  p.bytes = 4096;
  p.src_device = 0;
  p.dst_device = 1;
  ASSERT_EQ(Memcpy(p), cudaSuccess);
  // Synchronize and then a forced flush leave every record delivered before the walk starts.
  ASSERT_EQ(Synchronize(), cudaSuccess);
  ASSERT_EQ(cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED), CUPTI_SUCCESS);

  int kernels = 0, copies = 0, sets = 0, peers = 0;
  client.ForEachRecord([&](CUpti_Activity* r) {
    switch (r->kind) {
      case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: {
        auto* a = reinterpret_cast<CUpti_ActivityKernel10*>(r);
        ++kernels;
        EXPECT_STREQ(a->name, "gemm");
        EXPECT_EQ(a->end - a->start, 30000u);
        EXPECT_GE(a->start, before);
        EXPECT_EQ(a->gridX, 8);
        EXPECT_EQ(a->gridY, 2);
        EXPECT_EQ(a->blockX, 64);
        EXPECT_EQ(a->blockY, 2);
        EXPECT_EQ(a->registersPerThread, 40);
        EXPECT_EQ(a->staticSharedMemory, 1024);
        EXPECT_EQ(a->dynamicSharedMemory, 2048);
        EXPECT_EQ(a->localMemoryPerThread, 16u);
        EXPECT_EQ(a->streamId, 7u);
        EXPECT_EQ(a->deviceId, 0u);
        EXPECT_NE(a->correlationId, 0u);
        break;
      }
      case CUPTI_ACTIVITY_KIND_MEMCPY: {
        auto* a = reinterpret_cast<CUpti_ActivityMemcpy6*>(r);
        ++copies;
        EXPECT_EQ(a->copyKind, CUPTI_ACTIVITY_MEMCPY_KIND_HTOD);
        EXPECT_EQ(a->srcKind, CUPTI_ACTIVITY_MEMORY_KIND_PINNED);
        EXPECT_EQ(a->dstKind, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
        EXPECT_EQ(a->bytes, 1u << 16);
        EXPECT_GT(a->end, a->start);
        break;
      }
      case CUPTI_ACTIVITY_KIND_MEMSET: {
        auto* a = reinterpret_cast<CUpti_ActivityMemset4*>(r);
        ++sets;
        EXPECT_EQ(a->bytes, 512u);
        EXPECT_EQ(a->value, 0x5au);
        EXPECT_EQ(a->memoryKind, CUPTI_ACTIVITY_MEMORY_KIND_MANAGED);
        EXPECT_EQ(a->flags & CUPTI_ACTIVITY_FLAG_MEMSET_ASYNC, CUPTI_ACTIVITY_FLAG_MEMSET_ASYNC);
        break;
      }
      case CUPTI_ACTIVITY_KIND_MEMCPY2: {
        auto* a = reinterpret_cast<CUpti_ActivityMemcpyPtoP4*>(r);
        ++peers;
        EXPECT_EQ(a->copyKind, CUPTI_ACTIVITY_MEMCPY_KIND_PTOP);
        EXPECT_EQ(a->srcDeviceId, 0u);
        EXPECT_EQ(a->dstDeviceId, 1u);
        EXPECT_EQ(a->bytes, 4096u);
        EXPECT_NE(a->correlationId, 0u);
        break;
      }
      // Any other kind fails the test, including a separate plain KERNEL record for the same
      // launch.
      default: ADD_FAILURE() << "unexpected kind " << r->kind;
    }
  });
  // One record per kernel, of the concurrent kind since both kernel kinds are on.
  EXPECT_EQ(kernels, 1);
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(sets, 1);
  EXPECT_EQ(peers, 1);
}

// With only KERNEL enabled, the kernel record takes the plain kind and no concurrent record
// appears.
TEST_F(ActivityTest, KernelKindWithoutConcurrentKind) {
  TestClient client;
  client.RegisterBuffers();
  cuptiActivityEnable(CUPTI_ACTIVITY_KIND_KERNEL);
  ASSERT_EQ(LaunchKernel(LaunchDesc{}), cudaSuccess);
  cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
  EXPECT_EQ(client.CountKind(CUPTI_ACTIVITY_KIND_KERNEL), 1u);
  EXPECT_EQ(client.CountKind(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), 0u);
}

TEST_F(ActivityTest, WalkEndsWith12AndRejectsAnUnknownKind) {
  alignas(8) std::uint8_t buffer[2 * sizeof(CUpti_ActivityMemset4)] = {};
  CUpti_ActivityMemset4 set{};
  set.kind = CUPTI_ACTIVITY_KIND_MEMSET;
  set.bytes = 9;
  std::memcpy(buffer, &set, sizeof(set));
  CUpti_Activity* r = nullptr;
  // Only one memset's worth of bytes is valid, so the first call returns that record and the next
  // finds no room for another.
  ASSERT_EQ(cuptiActivityGetNextRecord(buffer, sizeof(set), &r), CUPTI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<CUpti_ActivityMemset4*>(r)->bytes, 9u);
  EXPECT_EQ(cuptiActivityGetNextRecord(buffer, sizeof(set), &r), CUPTI_ERROR_MAX_LIMIT_REACHED);

  // A second record whose kind the platform never writes.
  const std::uint32_t bogus = 9999;
  // The bogus kind sits where a second record would start, so the first call still succeeds and
  // the next fails on the kind.
  std::memcpy(buffer + sizeof(set), &bogus, sizeof(bogus));
  r = nullptr;
  ASSERT_EQ(cuptiActivityGetNextRecord(buffer, sizeof(buffer), &r), CUPTI_SUCCESS);
  EXPECT_EQ(cuptiActivityGetNextRecord(buffer, sizeof(buffer), &r), CUPTI_ERROR_INVALID_KIND);
  r = nullptr;
  // Zero valid bytes ends the walk at once, and a null buffer is a parameter error.
  EXPECT_EQ(cuptiActivityGetNextRecord(buffer, 0, &r), CUPTI_ERROR_MAX_LIMIT_REACHED);
  EXPECT_EQ(cuptiActivityGetNextRecord(nullptr, 8, &r), CUPTI_ERROR_INVALID_PARAMETER);
}

// A default flush holds back the buffer while its kernel is still running; a forced flush delivers
// it partly filled.
TEST_F(ActivityTest, DefaultFlushWaitsForUnfinishedWorkForcedFlushDoesNot) {
  TestClient client;
  client.RegisterBuffers();
  cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  LaunchDesc k;
  k.duration_ns = 2'000'000'000;  // still running when we flush
  k.stream = CreateStream();
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  ASSERT_EQ(cuptiActivityFlushAll(0), CUPTI_SUCCESS);
  EXPECT_TRUE(client.buffers().empty());
  ASSERT_EQ(cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED), CUPTI_SUCCESS);
  ASSERT_EQ(client.buffers().size(), 1u);  // partly filled, delivered anyway
  EXPECT_EQ(client.CountKind(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), 1u);

  // A finished kernel in a partly filled buffer goes out on a default flush.
  k.duration_ns = 1000;
  k.stream = CreateStream();
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  // Synchronizing the stream lets the short kernel finish, so the default flush delivers its
  // partly filled buffer.
  ASSERT_EQ(Synchronize(k.stream), cudaSuccess);
  ASSERT_EQ(cuptiActivityFlushAll(0), CUPTI_SUCCESS);
  EXPECT_EQ(client.buffers().size(), 2u);
  ASSERT_EQ(cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED), CUPTI_SUCCESS);
  EXPECT_EQ(client.buffers().size(), 2u);  // nothing is delivered twice
}

TEST_F(ActivityTest, FullBuffersCompleteOnTheFillingThreadWithoutFlush) {
  // Each buffer holds exactly three kernel records, so seven launches fill two buffers (six
  // records) and leave one pending until the flush.
  TestClient::buffer_size = 3 * sizeof(CUpti_ActivityKernel10);
  TestClient client;
  client.RegisterBuffers();
  cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(LaunchKernel(LaunchDesc{}), cudaSuccess);
  auto full = client.buffers();
  ASSERT_EQ(full.size(), 2u);
  for (const auto& b : full) {
    EXPECT_EQ(b.valid, 3 * sizeof(CUpti_ActivityKernel10));
    // Without a worker, a full buffer completes on the thread whose launch filled it.
    EXPECT_EQ(b.thread, std::this_thread::get_id());
  }
  cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
  std::vector<std::uint32_t> ids;
  client.ForEachRecord(
      [&](CUpti_Activity* r) { ids.push_back(reinterpret_cast<CUpti_ActivityKernel10*>(r)->correlationId); });
  ASSERT_EQ(ids.size(), 7u);
  // Ascending correlation ids across both buffers show records arrive in launch order.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST_F(ActivityTest, WorkerThreadDeliversFullAndPeriodicallyFlushedBuffers) {
  TestClient::buffer_size = 2 * sizeof(CUpti_ActivityKernel10);
  TestClient client;
  client.RegisterBuffers();
  cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  // Worker delivery with a periodic flush interval of 20: five records in two-record buffers make
  // two full buffers and one partial.
  SetDelivery(Delivery::kWorker, 20);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(LaunchKernel(LaunchDesc{}), cudaSuccess);
  // Two full buffers right away, the partial third one by the periodic flush.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls for up to 5 seconds until all five records arrive, rather than sleeping a fixed time.
  while (client.CountKind(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto buffers = client.buffers();
  ASSERT_EQ(buffers.size(), 3u);
  // Every buffer, full or periodically flushed, is delivered on a thread other than the launching
  // one.
  for (const auto& b : buffers) EXPECT_NE(b.thread, std::this_thread::get_id());
}

TEST_F(ActivityTest, FlushReturnsOnlyAfterADeliveryInTransitEnded) {
  TestClient::buffer_size = 2 * sizeof(CUpti_ActivityKernel10);
  TestClient client;
  std::atomic<bool> worker_busy{false};
  // The completion callback marks the worker busy and then sleeps 50 ms, so the forced flush below
  // starts while that delivery is still in progress.
  client.on_complete = [&](std::uint8_t*, std::size_t) {
    worker_busy = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  client.RegisterBuffers();
  cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  SetDelivery(Delivery::kWorker);
  ASSERT_EQ(LaunchKernel(LaunchDesc{}), cudaSuccess);
  ASSERT_EQ(LaunchKernel(LaunchDesc{}), cudaSuccess);
  ASSERT_EQ(LaunchKernel(LaunchDesc{}), cudaSuccess);  // fills the first buffer: the worker takes it
  while (!worker_busy) std::this_thread::yield();
  ASSERT_EQ(cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED), CUPTI_SUCCESS);
  // A count of three requires both the first buffer, held by the busy worker, and the partial
  // second buffer to be delivered before the flush returned.
  EXPECT_EQ(client.CountKind(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), 3u);
}

TEST_F(ActivityTest, CompletionFunctionMayCallBackIntoCupti) {
  TestClient::buffer_size = 2 * sizeof(CUpti_ActivityKernel10);
  TestClient client;
  std::atomic<int> walked{0};
  // The callback walks its buffer and then flushes from inside delivery, calling back into CUPTI
  // from the worker thread.
  client.on_complete = [&](std::uint8_t* buffer, std::size_t valid) {
    CUpti_Activity* r = nullptr;
    while (cuptiActivityGetNextRecord(buffer, valid, &r) == CUPTI_SUCCESS) ++walked;
    EXPECT_EQ(cuptiActivityFlushAll(0), CUPTI_SUCCESS);
  };
  client.RegisterBuffers();
  cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  // A flush interval of 1 keeps the worker flushing often while both threads launch.
  SetDelivery(Delivery::kWorker, 1);
  // Launches and forced flushes from two threads while the worker delivers.
  std::thread other([] {
    for (int i = 0; i < 50; ++i) {
      LaunchKernel(LaunchDesc{});
      cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
    }
  });
  for (int i = 0; i < 50; ++i) {
    LaunchKernel(LaunchDesc{});
    // Alternates default and forced flushes so both paths race with the worker and the other
    // thread.
    cuptiActivityFlushAll(i % 2 == 0 ? 0 : CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
  }
  other.join();
  // Switches back to synchronous delivery before a last forced flush, so the remaining records are
  // delivered before the counts are read.
  SetDelivery(Delivery::kSynchronous);
  cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
  // 100 is the 50 launches from each thread; every record is walked once by the callback and
  // counted once by the client.
  EXPECT_EQ(walked.load(), 100);
  EXPECT_EQ(client.CountKind(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), 100u);
}

// For each legacy kind in turn, the devices are reconfigured: enabling fails on compute capability
// 7.0 and succeeds on 6.1.
TEST_F(ActivityTest, LegacyKindsRefusedFromComputeCapability70) {
  for (auto kind : {CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR, CUPTI_ACTIVITY_KIND_PC_SAMPLING}) {
    ConfigureDevices({DeviceConfig::ForComputeCapability(7, 0)});
    EXPECT_EQ(cuptiActivityEnable(kind), CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED);
    ConfigureDevices({DeviceConfig::ForComputeCapability(6, 1)});
    EXPECT_EQ(cuptiActivityEnable(kind), CUPTI_SUCCESS);
  }
}

// Only the memset made while MEMSET was enabled leaves a record; the kernel, the copy and the
// memset after disabling leave none.
TEST_F(ActivityTest, OnlyEnabledKindsAreRecorded) {
  TestClient client;
  client.RegisterBuffers();
  cuptiActivityEnable(CUPTI_ACTIVITY_KIND_MEMSET);
  ASSERT_EQ(LaunchKernel(LaunchDesc{}), cudaSuccess);
  ASSERT_EQ(Memcpy(CopyDesc{}), cudaSuccess);
  ASSERT_EQ(Memset(SetDesc{}), cudaSuccess);
  cuptiActivityDisable(CUPTI_ACTIVITY_KIND_MEMSET);
  ASSERT_EQ(Memset(SetDesc{}), cudaSuccess);
  cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
  std::set<int> kinds;
  int n = 0;
  client.ForEachRecord([&](CUpti_Activity* r) {
    kinds.insert(r->kind);
    ++n;
  });
  EXPECT_EQ(kinds, std::set<int>{CUPTI_ACTIVITY_KIND_MEMSET});
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace kovra::sim
