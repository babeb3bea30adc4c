#include "monitor/occupancy.h"

#include <gtest/gtest.h>

#include <string>

#include "kovra_sim/control.h"

namespace kovra::monitor {
namespace {

struct BreakdownCase {
  const char* label;
  OccupancyInput in;
  DeviceLimits limits;
  float reg, smem, warp, block;
  const char* limiting;
};

constexpr DeviceLimits kLimits{2048, 32, 65536, 49152, 32};

class BreakdownTest : public ::testing::TestWithParam<BreakdownCase> {};

TEST_P(BreakdownTest, Computes) {
  const BreakdownCase& c = GetParam();
  const OccupancyBreakdown b = ComputeOccupancyBreakdown(c.in, c.limits);
  EXPECT_FLOAT_EQ(b.reg_occupancy, c.reg) << c.label;
  EXPECT_FLOAT_EQ(b.smem_occupancy, c.smem) << c.label;
  EXPECT_FLOAT_EQ(b.warp_occupancy, c.warp) << c.label;
  EXPECT_FLOAT_EQ(b.block_occupancy, c.block) << c.label;
  EXPECT_STREQ(b.limiting_resource, c.limiting) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BreakdownTest,
    ::testing::Values(
        // 256 threads, 32 registers, no shared memory: all limits allow 8 blocks.
        BreakdownCase{"all equal", {256, 32, 0, 0, 0}, kLimits, 1.0f, 1.0f, 1.0f, 1.0f, "warps"},
        // 48 KiB of static shared memory: one block per multiprocessor.
        BreakdownCase{"shared memory", {256, 32, 49152, 0, 0}, kLimits, 1.0f, 0.125f, 1.0f, 1.0f, "shared_mem"},
        BreakdownCase{"empty block", {0, 32, 0, 0, 0}, kLimits, 0.0f, 0.0f, 0.0f, 0.0f, "warps"},
        // 128 registers per thread: 8 warps x 4096 = 32768 registers per block, 2 blocks.
        BreakdownCase{"registers", {256, 128, 0, 0, 0}, kLimits, 0.25f, 1.0f, 1.0f, 1.0f, "registers"},
        // 32-thread blocks: the 32-block limit allows half the warps.
        BreakdownCase{"block limit", {32, 16, 0, 0, 0}, kLimits, 1.0f, 1.0f, 1.0f, 0.5f, "blocks"},
        // The runtime's answer (3) below warps/registers/blocks (8) is put down to shared memory.
        BreakdownCase{"runtime answer", {256, 32, 0, 1024, 3}, kLimits, 1.0f, 0.375f, 1.0f, 1.0f, "shared_mem"},
        // Without shared memory the runtime's answer is not used.
        BreakdownCase{"answer ignored", {256, 32, 0, 0, 3}, kLimits, 1.0f, 1.0f, 1.0f, 1.0f, "warps"},
        // A zero warp size must not divide by zero.
        BreakdownCase{"zero warp", {256, 32, 0, 0, 0}, {2048, 0, 65536, 49152, 32}, 0, 0, 0, 0, "warps"}),
    [](const auto& param_info) {
      std::string name = param_info.param.label;
      for (char& ch : name) ch = ch == ' ' ? '_' : ch;
      return name;
    });

TEST(DeviceLimitsCacheTest, ReadsPropertiesOnceAndFallsBackOnFailure) {
  sim::DeviceConfig good;
  good.max_threads_per_multiprocessor = 1536;
  good.max_blocks_per_multiprocessor = 16;
  good.shared_mem_per_multiprocessor = 102400;
  sim::DeviceConfig bad;
  bad.fail_properties = true;
  sim::ConfigureDevices({good, bad});

  DeviceLimitsCache cache;
  const DeviceLimits d0 = cache.Get(0);
  EXPECT_EQ(d0.max_threads_per_sm, 1536);
  EXPECT_EQ(d0.max_blocks_per_sm, 16);
  EXPECT_EQ(d0.shared_mem_per_sm, 102400);
  const DeviceLimits d1 = cache.Get(1);
  EXPECT_EQ(d1.max_threads_per_sm, 2048);
  EXPECT_EQ(d1.warp_size, 32);
  EXPECT_EQ(d1.regs_per_sm, 65536);
  EXPECT_EQ(d1.shared_mem_per_sm, 49152);
  EXPECT_EQ(d1.max_blocks_per_sm, 32);

  // Cached: a changed device is not queried again.
  good.max_threads_per_multiprocessor = 1024;
  sim::ConfigureDevices({good, good});
  EXPECT_EQ(cache.Get(0).max_threads_per_sm, 1536);
  EXPECT_EQ(cache.Get(1).max_threads_per_sm, 2048);
  sim::Reset();
}

}  // namespace
}  // namespace kovra::monitor
