// The processor-load and memory arithmetic, fed with readings the test picks.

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
    if (cpu_.empty()) return std::nullopt;
    auto times = cpu_.front();
    cpu_.pop_front();
    return times;
  }
  std::optional<PhysicalMemory> ReadPhysicalMemory() noexcept override { return memory_; }

  void Queue(std::optional<CpuTimes> times) { cpu_.push_back(times); }
  void SetMemory(std::optional<PhysicalMemory> memory) { memory_ = memory; }

 private:
  std::mutex mutex_;
  std::deque<std::optional<CpuTimes>> cpu_;
  std::optional<PhysicalMemory> memory_;
};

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
  constexpr std::uint64_t kMiB = 1 << 20;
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
