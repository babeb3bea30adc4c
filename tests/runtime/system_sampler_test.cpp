// The periodic sampler driven by a scripted clock: its fixed-rate schedule,
// the records it writes, and when it runs at all.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/json_check.h"
#include "logging/logger.h"
#include "logging/temp_dir.h"
#include "runtime/gpu_backend.h"
#include "runtime/system_sampler.h"

namespace kovra {
namespace {

using testing::JsonReader;
using testing::JsonValue;
using testing::Member;
using testing::ReadLines;
using testing::TempDir;

constexpr std::int64_t kMs = 1'000'000;

// Steady time moves only when the sampler sleeps. One sleep can be made to
// overrun by `late_ns`, as when a write stalls. After `sleeps_until_hold`
// sleeps the clock holds the sampler until `released` says so.
class ScriptedClock : public IClock {
 public:
  std::int64_t SystemTime100ns() const noexcept override {
    std::lock_guard lock(mutex_);
    return 17'000'000'000'000'000 + now_ / 100;
  }
  std::int64_t SteadyNowNs() const noexcept override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void SleepUntilSteadyNs(std::int64_t deadline_ns) const noexcept override {
    std::unique_lock lock(mutex_);
    deadlines_.push_back(deadline_ns);
    if (deadline_ns > now_) now_ = deadline_ns;
    if (deadlines_.size() == late_after_) now_ += late_ns_;
    changed_.notify_all();
    if (deadlines_.size() < sleeps_until_hold_) return;
    while (!released_()) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
  }

  void Script(std::size_t late_after, std::int64_t late_ns, std::size_t sleeps_until_hold,
              std::function<bool()> released) {
    late_after_ = late_after;
    late_ns_ = late_ns;
    sleeps_until_hold_ = sleeps_until_hold;
    released_ = std::move(released);
  }
  std::vector<std::int64_t> WaitForSleeps(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return deadlines_.size() >= count; });
    return deadlines_;
  }

  static constexpr std::int64_t kStart = 5 * kMs;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::int64_t now_ = kStart;
  mutable std::vector<std::int64_t> deadlines_;
  std::size_t late_after_ = 0;
  std::int64_t late_ns_ = 0;
  std::size_t sleeps_until_hold_ = 0;
  std::function<bool()> released_ = [] { return true; };
};

class OneDeviceBackend : public IGpuBackend {
 public:
  DeviceSnapshot SampleDevices() override {
    ++calls;
    DeviceSample device;
    device.id = 3;
    device.name = "fake";
    device.total_mib = 8192;
    return std::vector<DeviceSample>{device};
  }
  std::atomic<int> calls{0};
};

class SystemSamplerTest : public ::testing::Test {
 protected:
  SystemSamplerTest() {
    LoggerOptions options;
    options.base_path = dir_ / "run";
    logger_->Open(options);
  }

  std::vector<JsonValue> SystemLines() {
    logger_->Close();
    std::vector<JsonValue> records;
    for (const std::string& line : ReadLines(dir_ / "run.system.0.log")) {
      auto record = JsonReader::Parse(line);
      EXPECT_TRUE(record.has_value()) << line;
      if (record) records.push_back(*record);
    }
    return records;
  }

  TempDir dir_;
  std::shared_ptr<Logger> logger_ = std::make_shared<Logger>();
  std::shared_ptr<OneDeviceBackend> backend_ = std::make_shared<OneDeviceBackend>();
  ScriptedClock clock_;
};

TEST_F(SystemSamplerTest, FixedRateScheduleDoesNotDriftAfterAStall) {
  SystemSampler sampler(clock_);
  // The third sleep overruns by 250 ms: the next two deadlines are already past.
  clock_.Script(3, 250 * kMs, 6, [&] { return !sampler.IsRunning(); });
  sampler.Start("app", "sid", logger_, backend_, 100, "first");
  const std::vector<std::int64_t> deadlines = clock_.WaitForSleeps(6);
  sampler.Stop();
  EXPECT_FALSE(sampler.IsRunning());

  ASSERT_EQ(deadlines.size(), 6u);
  for (std::size_t k = 0; k < deadlines.size(); ++k) {
    EXPECT_EQ(deadlines[k], ScriptedClock::kStart + static_cast<std::int64_t>(k + 1) * 100 * kMs) << k;
  }

  const std::vector<JsonValue> records = SystemLines();
  ASSERT_EQ(records.size(), 6u);  // one sample before each sleep, none after Stop
  const std::vector<std::string> keys = {"type", "pid", "app", "session_id", "name", "ts_ns", "host", "devices"};
  for (const JsonValue& record : records) {
    EXPECT_EQ(record.Keys(), keys);
    EXPECT_EQ(record.Text("type"), "system_sample");
    EXPECT_EQ(record.Text("app"), "app");
    EXPECT_EQ(record.Text("session_id"), "sid");
    EXPECT_EQ(record.Text("name"), "first");
    const JsonValue& host = Member(record, "host");
    EXPECT_EQ(host.Text("cpu_pct"), "0.0");
    EXPECT_EQ(host.Text("ram_used_mib"), "0");
    EXPECT_EQ(host.Text("ram_total_mib"), "0");
    ASSERT_EQ(Member(record, "devices").items.size(), 1u);
    EXPECT_EQ(Member(record, "devices").items[0].Text("id"), "3");
    EXPECT_EQ(std::stoll(record.Text("ts_ns")) % 100, 0);
  }
}

TEST_F(SystemSamplerTest, RunsOnlyWithLoggerBackendAndPositiveInterval) {
  SystemSampler sampler(clock_);
  sampler.Start("app", "sid", logger_, backend_, 0, "zero-rate");
  EXPECT_FALSE(sampler.IsRunning());
  sampler.Start("app", "sid", logger_, nullptr, 100, "no-backend");
  EXPECT_FALSE(sampler.IsRunning());
  sampler.Start("app", "sid", nullptr, backend_, 100, "no-logger");
  EXPECT_FALSE(sampler.IsRunning());
  sampler.Stop();  // stopping an idle sampler is harmless
  EXPECT_EQ(backend_->calls.load(), 0);
  EXPECT_TRUE(SystemLines().empty());
}

TEST_F(SystemSamplerTest, StartReplacesARunningSampler) {
  SystemSampler sampler(clock_);
  clock_.Script(0, 0, 1, [&] { return !sampler.IsRunning(); });
  sampler.Start("app", "sid", logger_, backend_, 100, "first");
  clock_.WaitForSleeps(1);
  sampler.Start("app", "sid", logger_, backend_, 100, "second");
  clock_.WaitForSleeps(2);
  sampler.Stop();

  const std::vector<JsonValue> records = SystemLines();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Text("name"), "first");
  EXPECT_EQ(records[1].Text("name"), "second");
}

}  // namespace
}  // namespace kovra
