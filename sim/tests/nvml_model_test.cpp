// The simulated management library's physical model, read through the
// control API (the entry points themselves are exercised by the recorder's
// backend tests): power follows occupancy and is held at the limit, the
// energy counter integrates it, temperature follows power, memory used
// follows allocations.

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include "kovra_sim/control.h"

namespace kovra::sim {
namespace {

class NvmlModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset(3);
    ConfigureDevices({DeviceConfig{}, DeviceConfig{}});
  }
  void TearDown() override { Reset(); }

  // A kernel that fills every thread slot of device 0 for `ns`, waited for.
  static void BusyKernel(std::uint64_t ns) {
    const DeviceConfig d = Devices()[0];
    LaunchDesc launch;
    launch.kernel = "busy";
    launch.block = Dim3{256, 1, 1};
    launch.grid = Dim3{static_cast<unsigned>(d.multiprocessor_count * d.max_threads_per_multiprocessor / 256), 1, 1};
    launch.duration_ns = ns;
    ASSERT_EQ(LaunchKernel(launch), 0);
    ASSERT_EQ(Synchronize(), 0);
  }
};

TEST_F(NvmlModelTest, EnergyIntegratesPowerOfABusyDevice) {
  const PowerModel p = GetPowerModel(0);
  const NvmlReading before = ReadNvml(0);
  EXPECT_EQ(before.power_mw, p.idle_mw);
  EXPECT_GE(before.energy_mj, p.energy_start_mj);
  BusyKernel(50'000'000);
  const NvmlReading after = ReadNvml(0);
  // 50 ms at busy power, plus idle power for whatever else passed (launch,
  // reading): at least the busy part, and no more than busy power throughout.
  const double busy_mj = p.busy_mw * 0.05;
  const double energy = static_cast<double>(after.energy_mj - before.energy_mj);
  EXPECT_GE(energy, busy_mj * 0.99);
  EXPECT_LE(energy, busy_mj + p.idle_mw * 1.0);  // less than a second of idle on top
  EXPECT_GT(after.temp_c, before.temp_c);
  EXPECT_EQ(after.util_gpu, 50u) << "50 ms busy in the last 100 ms window";
  // Device 1 stayed idle, on its own (smaller) figures.
  const NvmlReading other = ReadNvml(1);
  EXPECT_EQ(other.power_mw, GetPowerModel(1).idle_mw);
  EXPECT_NE(GetPowerModel(1).busy_mw, p.busy_mw);
}

TEST_F(NvmlModelTest, PowerLimitHoldsPowerAndLowersTheClock) {
  PowerModel p = GetPowerModel(0);
  p.busy_mw = 300000;
  p.power_limit_mw = 200000;
  SetPowerModel(0, p);
  const DeviceConfig d = Devices()[0];
  LaunchDesc launch;
  launch.grid = Dim3{static_cast<unsigned>(d.multiprocessor_count * d.max_threads_per_multiprocessor / 128), 1, 1};
  launch.duration_ns = 2'000'000'000;  // still running when read
  ASSERT_EQ(LaunchKernel(launch), 0);
  // The kernel starts a submit latency after the launch: read once it runs.
  NvmlReading r = ReadNvml(0);
  for (int i = 0; i < 1000 && r.power_mw == p.idle_mw; ++i) r = ReadNvml(0);
  EXPECT_EQ(r.power_mw, p.power_limit_mw);
  EXPECT_TRUE(r.power_capped);
  EXPECT_LT(r.clk_sm_mhz, p.clk_sm_mhz);
  EXPECT_FALSE(r.thermal_slowdown);
}

TEST_F(NvmlModelTest, HotDeviceSlowsDownAndMemoryFollowsAllocations) {
  PowerModel p = GetPowerModel(1);
  p.ambient_c = 95.0;  // already past the slowdown temperature
  SetPowerModel(1, p);
  EXPECT_TRUE(ReadNvml(1).thermal_slowdown);
  EXPECT_EQ(ReadNvml(1).clk_sm_mhz, p.clk_sm_mhz * 4 / 5);

  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  void* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, 64 << 20), cudaSuccess);
  EXPECT_EQ(ReadNvml(1).used_bytes, 64u << 20);
  EXPECT_EQ(ReadNvml(0).used_bytes, 0u);
  ASSERT_EQ(cudaFree(block), cudaSuccess);
  EXPECT_EQ(ReadNvml(1).used_bytes, 0u);
}

}  // namespace
}  // namespace kovra::sim
