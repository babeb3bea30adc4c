// The processor-load and memory arithmetic, fed with readings the test picks,
// and the reuse of a sample within one update period, on a scripted clock.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "collectors/host_metrics_collector.h"

namespace kovra {
namespace {

// Hands out queued readings in order; an empty optional is a refused query.
class QueuedHostStats : public IHostStats {
 public:
  std::optional<CpuTimes> ReadCpuTimes() noexcept override {
    std::lock_guard lock(mutex_);
    ++cpu_reads_;
    if (cpu_.empty()) return std::nullopt;
    auto times = cpu_.front();
    cpu_.pop_front();
    return times;
  }
  std::optional<PhysicalMemory> ReadPhysicalMemory() noexcept override { return memory_; }
  std::int64_t UpdatePeriodNs() const noexcept override { return period_ns_; }

  void Queue(std::optional<CpuTimes> times) { cpu_.push_back(times); }
  void SetMemory(std::optional<PhysicalMemory> memory) { memory_ = memory; }
  void SetUpdatePeriod(std::int64_t ns) { period_ns_ = ns; }
  int CpuReads() const { return cpu_reads_; }

 private:
  std::mutex mutex_;
  std::deque<std::optional<CpuTimes>> cpu_;
  std::optional<PhysicalMemory> memory_;
  std::int64_t period_ns_ = 0;
  int cpu_reads_ = 0;
};

// Steady time that moves only when the test says so.
class ScriptedClock : public IClock {
 public:
  std::int64_t SystemTime100ns() const noexcept override { return now_ns_.load() / 100; }
  std::int64_t SteadyNowNs() const noexcept override { return now_ns_.load(); }
  void SleepUntilSteadyNs(std::int64_t) const noexcept override {}

  void Advance(std::int64_t ns) { now_ns_ += ns; }

 private:
  std::atomic<std::int64_t> now_ns_{5'000'000'000};
};

constexpr std::int64_t kMs = 1'000'000;
constexpr std::uint64_t kMiB = 1 << 20;

CpuTimes Times(std::uint64_t idle, std::uint64_t kernel, std::uint64_t user) { return {idle, kernel, user}; }

TEST(HostMetricsCollectorTest, CpuPercentBetweenTwoReadings) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    CpuTimes before;
    CpuTimes after;
    double percent;
  };
  const Case cases[] = {
      {"nothing elapsed", Times(10, 20, 30), Times(10, 20, 30), 0.0},
      {"fully idle", Times(0, 0, 0), Times(400, 400, 0), 0.0},
      {"fully busy", Times(100, 200, 300), Times(100, 250, 350), 100.0},
      {"three quarters busy", Times(0, 0, 0), Times(25, 50, 50), 75.0},
      {"one third busy", Times(0, 0, 0), Times(2, 3, 0), 100.0 / 3.0},
      {"counters wrap around", Times(kMax - 9, kMax - 19, kMax - 29), Times(15, 30, 20), 75.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueuedHostStats stats;
    stats.Queue(c.before);  // taken by the constructor
    stats.Queue(c.after);
    HostMetricsCollector collector(stats);
    EXPECT_DOUBLE_EQ(collector.CpuPercent(), c.percent);
  }
}

TEST(HostMetricsCollectorTest, EveryReadingMovesTheBaselineAndAFailedOneKeepsIt) {
  QueuedHostStats stats;
  stats.Queue(Times(0, 0, 0));        // construction: measuring starts here
  stats.Queue(Times(50, 100, 100));   // 75 % busy since construction
  stats.Queue(Times(50, 100, 100));   // nothing since: 0.0, baseline moves anyway
  stats.Queue(std::nullopt);          // refused: 0.0, baseline kept
  stats.Queue(Times(150, 200, 100));  // fully idle since the last good reading
  stats.Queue(Times(150, 300, 200));  // fully busy
  HostMetricsCollector collector(stats);
  EXPECT_DOUBLE_EQ(collector.CpuPercent(), 75.0);
  EXPECT_DOUBLE_EQ(collector.CpuPercent(), 0.0);
  EXPECT_DOUBLE_EQ(collector.CpuPercent(), 0.0);
  EXPECT_DOUBLE_EQ(collector.CpuPercent(), 0.0);
  EXPECT_DOUBLE_EQ(collector.CpuPercent(), 100.0);
}

TEST(HostMetricsCollectorTest, MemoryInWholeMebibytes) {
  struct Case {
    std::optional<PhysicalMemory> memory;
    std::uint64_t used_mib;
    std::uint64_t total_mib;
  };
  const Case cases[] = {
      {PhysicalMemory{16 * 1024 * kMiB, 16 * 1024 * kMiB - (kMiB - 1)}, 0, 16 * 1024},
      {PhysicalMemory{16 * 1024 * kMiB, 16 * 1024 * kMiB - kMiB}, 1, 16 * 1024},
      {PhysicalMemory{3 * kMiB - 1, kMiB / 2}, 2, 2},
      {std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    QueuedHostStats stats;
    stats.Queue(Times(0, 0, 0));
    stats.Queue(Times(25, 50, 50));
    stats.SetMemory(c.memory);
    HostMetricsCollector collector(stats);
    const HostSample sample = collector.Sample();
    EXPECT_DOUBLE_EQ(sample.cpu_pct, 75.0);  // measured also when memory fails
    EXPECT_EQ(sample.ram_used_mib, c.used_mib);
    EXPECT_EQ(sample.ram_total_mib, c.total_mib);
  }
}

// Readings from several threads at once: reading k is (k, 2k, 2k), so every
// interval between two readings is exactly 75 % busy. A baseline mixed from
// two readings, or older than the reading it is compared with, shows up as
// another figure.
class CountingHostStats : public IHostStats {
 public:
  std::optional<CpuTimes> ReadCpuTimes() noexcept override {
    const std::uint64_t k = ++next_;
    return Times(k, 2 * k, 2 * k);
  }
  std::optional<PhysicalMemory> ReadPhysicalMemory() noexcept override { return std::nullopt; }
  std::int64_t UpdatePeriodNs() const noexcept override { return period_ns_; }

  std::uint64_t Readings() const { return next_.load(); }
  std::int64_t period_ns_ = 0;

 private:
  std::atomic<std::uint64_t> next_{0};
};

TEST(HostMetricsCollectorTest, ConcurrentReadingsNeverMixBaselines) {
  CountingHostStats stats;
  HostMetricsCollector collector(stats);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        if (collector.CpuPercent() != 75.0) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A sample `elapsed` after the last fresh one, with memory figures changed in
// between: the same sample again while the system has not updated its
// processor times, a fresh reading from one update period on.
TEST(HostMetricsCollectorTest, SampleWithinOneUpdatePeriodIsTheLastFreshOne) {
  struct Case {
    const char* what;
    std::int64_t period_ns;
    std::int64_t elapsed_ns;
    bool reused;
  };
  const Case cases[] = {
      {"at once", 10 * kMs, 0, true},
      {"one nanosecond short of a period", 10 * kMs, 10 * kMs - 1, true},
      {"one period later", 10 * kMs, 10 * kMs, false},
      {"several periods later", 10 * kMs, 35 * kMs, false},
      {"no period known", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueuedHostStats stats;
    ScriptedClock clock;
    stats.SetUpdatePeriod(c.period_ns);
    stats.Queue(Times(0, 0, 0));      // construction
    stats.Queue(Times(25, 50, 50));   // first sample: 75 % busy
    stats.Queue(Times(50, 100, 150)); // a fresh second sample: 125 of 150 busy
    stats.SetMemory(PhysicalMemory{4096 * kMiB, 3072 * kMiB});
    HostMetricsCollector collector(stats, clock);
    const HostSample first = collector.Sample();
    EXPECT_DOUBLE_EQ(first.cpu_pct, 75.0);
    EXPECT_EQ(first.ram_used_mib, 1024u);

    stats.SetMemory(PhysicalMemory{4096 * kMiB, 2048 * kMiB});
    clock.Advance(c.elapsed_ns);
    const HostSample second = collector.Sample();
    if (c.reused) {
      EXPECT_DOUBLE_EQ(second.cpu_pct, 75.0);
      EXPECT_EQ(second.ram_used_mib, 1024u);
      EXPECT_EQ(stats.CpuReads(), 2);
    } else {
      EXPECT_DOUBLE_EQ(second.cpu_pct, 125.0 / 150.0 * 100.0);
      EXPECT_EQ(second.ram_used_mib, 2048u);
      EXPECT_EQ(stats.CpuReads(), 3);
    }
    EXPECT_EQ(second.ram_total_mib, 4096u);
  }
}

// Samples every 4 ms against a 10 ms update period: the period counts from the
// last fresh reading, not from the last request, and the load of a fresh
// reading covers the time since the previous fresh one.
TEST(HostMetricsCollectorTest, ReusedSamplesLeaveTheLoadBaselineWhereItWas) {
  QueuedHostStats stats;
  ScriptedClock clock;
  stats.SetUpdatePeriod(10 * kMs);
  stats.Queue(Times(0, 0, 0));        // construction
  stats.Queue(Times(25, 50, 50));     // t = 0: 75 % since construction
  stats.Queue(Times(125, 150, 50));   // t = 12 ms: fully idle since t = 0
  stats.Queue(Times(125, 250, 150));  // t = 24 ms: fully busy since t = 12 ms
  HostMetricsCollector collector(stats, clock);
  const struct {
    std::int64_t at_ms;
    double cpu_pct;
    int cpu_reads;
  } steps[] = {{0, 75.0, 2}, {4, 75.0, 2}, {8, 75.0, 2}, {12, 0.0, 3},
               {16, 0.0, 3}, {20, 0.0, 3}, {24, 100.0, 4}};
  std::int64_t now_ms = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_ms);
    clock.Advance((step.at_ms - now_ms) * kMs);
    now_ms = step.at_ms;
    EXPECT_DOUBLE_EQ(collector.Sample().cpu_pct, step.cpu_pct);
    EXPECT_EQ(stats.CpuReads(), step.cpu_reads);
  }
}

TEST(HostMetricsCollectorTest, RefusedReadingIsNotReused) {
  QueuedHostStats stats;
  ScriptedClock clock;
  stats.SetUpdatePeriod(10 * kMs);
  stats.Queue(Times(0, 0, 0));
  stats.Queue(std::nullopt);
  stats.Queue(Times(25, 50, 50));
  HostMetricsCollector collector(stats, clock);
  EXPECT_DOUBLE_EQ(collector.Sample().cpu_pct, 0.0);
  clock.Advance(kMs);
  // Asked again at once, measured from the construction baseline.
  EXPECT_DOUBLE_EQ(collector.Sample().cpu_pct, 75.0);
  EXPECT_EQ(stats.CpuReads(), 3);
}

// Samples from several threads while the clock moves a third of a period per
// call: fresh or reused, every figure is one whole 75 % interval.
TEST(HostMetricsCollectorTest, ConcurrentSamplesReuseWholeSamples) {
  CountingHostStats stats;
  stats.period_ns_ = 3 * kMs;
  ScriptedClock clock;
  HostMetricsCollector collector(stats, clock);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 4;
  constexpr int kSamples = 3000;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSamples; ++i) {
        clock.Advance(kMs);
        if (collector.Sample().cpu_pct != 75.0) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Fresh readings at least one period apart on a clock that moved one
  // millisecond per sample, plus the constructor's; and not only that one.
  EXPECT_LE(stats.Readings(), 2u + kThreads * kSamples / 3);
  EXPECT_GT(stats.Readings(), std::uint64_t{kThreads * kSamples / 10});
}

TEST(HostMetricsCollectorTest, ReadsTheRealSystem) {
  HostMetricsCollector collector;
  const HostSample sample = collector.Sample();
  EXPECT_GE(sample.cpu_pct, 0.0);
  EXPECT_LE(sample.cpu_pct, 100.0);
  EXPECT_GT(sample.ram_total_mib, 0u);
  EXPECT_LE(sample.ram_used_mib, sample.ram_total_mib);
}

}  // namespace
}  // namespace kovra
