// The map from CUPTI's clock to the host clock of API times: bracketed
// calibration against fake clocks, and on the simulated platform, whose device
// clock is given an offset and a drift, no kernel starts before its launch
// entered the API.
#include "monitor/clock_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kovra_sim/control.h"
#include "monitor/cupti_backend.h"
#include "monitor/monitor_fixture.h"

namespace kovra::monitor {
namespace {

// A host clock that steps by a scripted amount at each reading (a long step is
// the thread being preempted inside a bracket) and a CUPTI clock that runs
// `rate` times as fast from an offset. True host time is kept in ns.
struct FakeClocks {
  static inline std::int64_t host = 1'000'000'000;
  static inline std::vector<std::int64_t> steps;  // cycled
  static inline std::size_t next = 0;
  static inline double rate = 1.0;
  static inline std::int64_t offset = 0;
  static inline std::int64_t resolution = 100;

  static void Step() {
    host += steps[next++ % steps.size()];
  }
  static std::int64_t HostNow() {
    Step();
    return host / resolution * resolution;  // the clock's step truncates
  }
  static bool CuptiNow(std::uint64_t* now) {
    Step();
    *now = CuptiAt(host);
    return true;
  }
  static std::uint64_t CuptiAt(std::int64_t h) {
    return static_cast<std::uint64_t>(offset + static_cast<std::int64_t>(static_cast<double>(h) * rate));
  }
};

TEST(ClockMapTest, KeepsTheNarrowestBracketAndMapsNoInstantEarly) {
  FakeClocks::host = 1'000'000'000;
  FakeClocks::steps = {40, 30'000, 40, 90, 50, 60, 20'000, 35};
  FakeClocks::next = 0;
  FakeClocks::rate = 1.0 + 250e-6;  // the device runs 250 ppm fast
  FakeClocks::offset = 7'000'000'000;
  ClockMap map(&FakeClocks::HostNow, &FakeClocks::CuptiNow, FakeClocks::resolution);

  std::vector<std::int64_t> calibrated_at;
  for (int i = 0; i < 6; ++i) {
    calibrated_at.push_back(FakeClocks::host);
    ASSERT_TRUE(map.Calibrate());
    EXPECT_LT(map.LastBracketNs(), 1'000) << "a preempted bracket was kept";
    FakeClocks::host += 200'000'000;  // 200 ms between points
  }
  EXPECT_EQ(map.Points(), 6u);
  // Instants between the first and the last point map to no earlier a host
  // time than theirs, and to little later.
  for (std::int64_t h = calibrated_at.front(); h < calibrated_at.back(); h += 3'333'331) {
    const std::int64_t mapped = map.ToHostNs(FakeClocks::CuptiAt(h));
    EXPECT_GE(mapped, h);
    EXPECT_LE(mapped, h + 2'000);
  }
}

TEST(ClockMapTest, WithoutCuptiTimeNothingIsAdded) {
  ClockMap map(&FakeClocks::HostNow, [](std::uint64_t*) { return false; }, 100);
  EXPECT_FALSE(map.Calibrate());
  EXPECT_EQ(map.Points(), 0u);
  EXPECT_EQ(map.ToHostNs(12345), 12345);
}

struct ClockCase {
  const char* name;
  std::int64_t offset_ns;
  double drift_ppm;
};

class DeviceClockTest : public testing::SimTest, public ::testing::WithParamInterface<ClockCase> {
 protected:
  void TearDown() override {
    backend_.Shutdown();
    testing::SimTest::TearDown();
  }
  CuptiBackend backend_;
};

TEST_P(DeviceClockTest, NoKernelStartsBeforeItsLaunchEnteredTheApi) {
  sim::SetDeviceClock(GetParam().offset_ns, GetParam().drift_ppm);
  backend_.Initialize(testing::Options());
  ASSERT_TRUE(backend_.initialized());
  backend_.Start();

  constexpr int kLaunches = 10'000;
  std::vector<ActivityRecord> kernels;
  for (int i = 0; i < kLaunches; ++i) {
    sim::LaunchDesc launch;
    launch.kernel = "tick";
    launch.block = {32, 1, 1};
    launch.duration_ns = 500;
    launch.api = i % 2 == 0 ? sim::Api::kRuntime : sim::Api::kDriver;
    ASSERT_EQ(sim::LaunchKernel(launch), 0);
    // The collector's rhythm: a periodic flush and a walk of what completed.
    if (i % 1000 == 999) {
      cuptiActivityFlushAll(0);
      for (const auto& r : testing::WalkAndDrain(backend_)) {
        if (r.kind == RecordKind::Kernel) kernels.push_back(r);
      }
    }
  }
  backend_.Stop();
  for (const auto& r : testing::WalkAndDrain(backend_)) {
    if (r.kind == RecordKind::Kernel) kernels.push_back(r);
  }

  ASSERT_EQ(kernels.size(), static_cast<std::size_t>(kLaunches));
  std::vector<std::int64_t> lead;
  int early = 0;
  for (const ActivityRecord& k : kernels) {
    ASSERT_NE(k.api_start_ns, 0);
    if (k.start_ns < k.api_start_ns) ++early;
    lead.push_back(k.start_ns - k.api_start_ns);
  }
  EXPECT_EQ(early, 0);
  // And the map is not simply late: half the kernels start within a
  // millisecond of their launch (each waits only for the one before it).
  std::nth_element(lead.begin(), lead.begin() + kLaunches / 2, lead.end());
  EXPECT_LT(lead[kLaunches / 2], 1'000'000);
}

INSTANTIATE_TEST_SUITE_P(OffsetAndDrift, DeviceClockTest,
                         ::testing::Values(ClockCase{"Same", 0, 0.0}, ClockCase{"AheadAndFast", 250'000'000, 300.0},
                                           ClockCase{"BehindAndSlow", -250'000'000, -300.0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kovra::monitor
