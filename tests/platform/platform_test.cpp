// The OS layer: /proc parsing (idle time counted inside kernel time), the live
// readings, clocks, path handling and the appending file.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/file_size_limit.h"
#include "logging/temp_dir.h"
#include "platform/append_file.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/host_stats.h"
#include "platform/proc_files_linux.h"
#include "platform/random.h"

namespace kovra {
namespace {

using testing::FileSizeLimit;
using testing::ReadFile;
using testing::TempDir;
namespace fs = std::filesystem;

struct StatCase {
  const char* name;
  const char* text;
  std::uint64_t ticks_per_second;
  bool valid;
  CpuTimes expected;
};

class ParseStatTest : public ::testing::TestWithParam<StatCase> {};

TEST_P(ParseStatTest, AggregateCpuLine) {
  const StatCase& c = GetParam();
  const auto times = linux_proc::ParseStat(c.text, c.ticks_per_second);
  ASSERT_EQ(times.has_value(), c.valid);
  if (!c.valid) return;
  EXPECT_EQ(times->idle_100ns, c.expected.idle_100ns);
  EXPECT_EQ(times->kernel_100ns, c.expected.kernel_100ns);
  EXPECT_EQ(times->user_100ns, c.expected.user_100ns);
}

// At 100 ticks per second one tick is 100,000 units of 100 ns.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseStatTest,
    ::testing::Values(
        // user nice system idle iowait irq softirq steal guest guest_nice
        StatCase{"full", "cpu  10 2 3 40 5 6 7 8 9 1", 100, true,
                 CpuTimes{45 * 100'000, (3 + 6 + 7 + 8 + 45) * 100'000, 12 * 100'000}},
        StatCase{"four_fields", "cpu 1 0 1 2", 100, true, CpuTimes{2 * 100'000, 3 * 100'000, 1 * 100'000}},
        StatCase{"thousand_hz", "cpu 1 0 0 1 0 0 0 0", 1000, true, CpuTimes{10'000, 10'000, 10'000}},
        StatCase{"large_counts", "cpu 4000000000000 0 0 0", 100, true,
                 CpuTimes{0, 0, 4000000000000ULL * 100'000}},
        StatCase{"per_cpu_line", "cpu0 1 2 3 4", 100, false, {}},
        StatCase{"too_few", "cpu 1 2 3", 100, false, {}},
        StatCase{"garbage", "cpu x y z w", 100, false, {}},
        StatCase{"zero_ticks", "cpu 1 2 3 4", 0, false, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ParseMeminfoTest, AvailableOrFallbackInBytes) {
  const auto modern = linux_proc::ParseMeminfo(
      "MemTotal:       16777216 kB\nMemFree:         1000 kB\nMemAvailable:    8388608 kB\nBuffers: 5 kB\n");
  ASSERT_TRUE(modern.has_value());
  EXPECT_EQ(modern->total_bytes, 16ULL << 30);
  EXPECT_EQ(modern->available_bytes, 8ULL << 30);

  const auto old = linux_proc::ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 3 kB\n");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->available_bytes, 123u * 1024u);

  EXPECT_FALSE(linux_proc::ParseMeminfo("MemFree: 100 kB\n").has_value());
  EXPECT_FALSE(linux_proc::ParseMeminfo("").has_value());
}

TEST(HostStatsTest, LiveReadingsAreConsistent) {
  const auto first = SystemHostStats().ReadCpuTimes();
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(first->kernel_100ns, first->idle_100ns);
  EXPECT_GT(first->kernel_100ns + first->user_100ns, 0u);
  // Burn a little processor time; the counters only grow.
  volatile std::uint64_t sink = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  while (std::chrono::steady_clock::now() < until) sink = sink + 1;
  const auto second = SystemHostStats().ReadCpuTimes();
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(second->user_100ns + second->kernel_100ns, first->user_100ns + first->kernel_100ns);
  EXPECT_GE(second->idle_100ns, first->idle_100ns);

  const auto memory = SystemHostStats().ReadPhysicalMemory();
  ASSERT_TRUE(memory.has_value());
  EXPECT_GT(memory->total_bytes, 0u);
  EXPECT_LE(memory->available_bytes, memory->total_bytes);
}

// The files stay open and are read from their start every time, by any number
// of threads at once: every reading is a whole, consistent one.
TEST(HostStatsTest, ConcurrentReadingsThroughTheOpenFilesAllParse) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const auto times = SystemHostStats().ReadCpuTimes();
        const auto memory = SystemHostStats().ReadPhysicalMemory();
        if (!times || times->kernel_100ns < times->idle_100ns || times->kernel_100ns + times->user_100ns == 0 ||
            !memory || memory->total_bytes == 0 || memory->available_bytes > memory->total_bytes) {
          ++bad;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(HostStatsTest, UpdatePeriodIsOneClockTick) {
  // Linux counts processor time in ticks of 1/100 s to 1/1000 s.
  const std::int64_t period = SystemHostStats().UpdatePeriodNs();
  EXPECT_GE(period, 1'000'000);
  EXPECT_LE(period, 10'000'000);
}

TEST(ClockTest, WallClockMatchesTheSystemClockIn100nsUnits) {
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t ours = SystemClock().SystemTime100ns();
  const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(ours / 10, before - 1);
  EXPECT_LE(ours / 10, after + 1);
}

TEST(ClockTest, SleepUntilReachesTheDeadline) {
  const std::int64_t start = SteadyNowNs();
  const std::int64_t deadline = start + 3'000'000;
  SystemClock().SleepUntilSteadyNs(deadline);
  EXPECT_GE(SteadyNowNs(), deadline);
  SleepUntilSteadyNs(start);  // a past deadline returns at once
  EXPECT_GE(SteadyNowNs(), deadline);
}

TEST(RandomTest, DrawsDiffer) {
  std::set<std::uint32_t> values;
  for (int i = 0; i < 16; ++i) values.insert(RandomUInt32());
  EXPECT_GT(values.size(), 8u);
}

struct ParentCase {
  const char* path;
  const char* parent;
};

class ParentDirectoryTest : public ::testing::TestWithParam<ParentCase> {};

TEST_P(ParentDirectoryTest, DropsTheLastComponentAndItsSeparators) {
  EXPECT_EQ(ParentDirectory(GetParam().path), GetParam().parent);
}

INSTANTIATE_TEST_SUITE_P(Paths, ParentDirectoryTest,
                         ::testing::Values(ParentCase{"logs/a/run.device.0.log", "logs/a"},
                                           ParentCase{"run.log.scope.0.log", ""},
                                           ParentCase{"/run.log", "/"}, ParentCase{"//run.log", "/"},
                                           ParentCase{"a//b.log", "a"}, ParentCase{"/a/b/c", "/a/b"},
                                           ParentCase{"./x", "."}, ParentCase{"", ""}));

TEST(CreateDirectoriesTest, CreatesEveryMissingLevel) {
  TempDir dir;
  EXPECT_TRUE(CreateDirectories(dir / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(CreateDirectories(dir / "a/b/c"));  // already there
  EXPECT_TRUE(CreateDirectories(dir / "a//b/d/"));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/d"));
  testing::WriteFile(dir / "file", "x");
  EXPECT_FALSE(CreateDirectories(dir / "file/sub"));
  EXPECT_FALSE(CreateDirectories(dir / "file"));
  EXPECT_FALSE(CreateDirectories(""));
}

TEST(AppendFileTest, AppendsThroughASmallBufferAndKeepsExistingContent) {
  TempDir dir;
  const std::string path = dir / "f.log";
  testing::WriteFile(path, "old\n");
  AppendFile file(8);
  ASSERT_TRUE(file.Open(path));
  EXPECT_TRUE(file.AppendLine("one"));                   // fits the buffer
  EXPECT_TRUE(file.AppendLine("a line beyond eight"));  // larger than the buffer: written through
  EXPECT_EQ(ReadFile(path), "old\none\na line beyond eight\n");
  EXPECT_TRUE(file.AppendLine("two"));
  EXPECT_TRUE(file.Flush());
  EXPECT_EQ(ReadFile(path), "old\none\na line beyond eight\ntwo\n");
  EXPECT_EQ(file.FileSize(), 32u);
  EXPECT_TRUE(file.Close());
  EXPECT_FALSE(file.IsOpen());
}

TEST(AppendFileTest, OpenFailuresLeaveNoFileAttached) {
  TempDir dir;
  AppendFile file;
  EXPECT_FALSE(file.Open(dir / "missing/f.log"));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(file.Good());
  EXPECT_FALSE(file.Open(dir.path()));  // a directory
  EXPECT_FALSE(file.AppendLine("dropped"));
  EXPECT_FALSE(file.Flush());
}

// A full disk cuts a buffered batch inside its second line: the first line is
// on disk, the rest of the second is kept and finished by the next open of
// the same file, the third is lost and counted. Whether the lines reach the
// file through the buffer or around it makes no difference.
class CutLineTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CutLineTest, TheCutLineIsFinishedWhenTheFileTakesWritesAgain) {
  TempDir dir;
  const std::string path = dir / "limited.log";
  AppendFile file(GetParam());
  ASSERT_TRUE(file.Open(path));
  std::uint64_t refused = 0;  // lines AppendLine did not take
  {
    FileSizeLimit limit(16);
    EXPECT_TRUE(file.AppendLine("first-line"));  // 11 bytes
    refused += file.AppendLine("second-line") ? 0u : 1u;  // cut after 5 bytes when it reaches the file
    refused += file.AppendLine("third-line") ? 0u : 1u;
    file.Flush();
    EXPECT_FALSE(file.Good());
    EXPECT_TRUE(file.HasUnfinishedLine());
    EXPECT_EQ(ReadFile(path), "first-line\nsecon");
    file.Close();
    ASSERT_TRUE(file.Open(path));  // still no room: the rest waits
    EXPECT_FALSE(file.Good());
    EXPECT_TRUE(file.HasUnfinishedLine());
  }
  ASSERT_TRUE(file.Open(path));
  EXPECT_TRUE(file.Good());
  EXPECT_FALSE(file.HasUnfinishedLine());
  EXPECT_TRUE(file.AppendLine("fourth-line"));
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(ReadFile(path), "first-line\nsecond-line\nfourth-line\n");
  EXPECT_EQ(file.TakeDiscardedLines() + refused, 1u) << "third-line, refused or discarded";
  EXPECT_EQ(file.TakeDiscardedLines(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, CutLineTest, ::testing::Values(std::size_t{64}, std::size_t{4}));

TEST(AppendFileTest, ACutLineOfAnotherFileIsGivenUpAndCounted) {
  TempDir dir;
  AppendFile file(64);
  ASSERT_TRUE(file.Open(dir / "a.log"));
  {
    FileSizeLimit limit(4);
    file.AppendLine("0123456789");
    file.Flush();
  }
  ASSERT_TRUE(file.HasUnfinishedLine());
  ASSERT_TRUE(file.Open(dir / "b.log"));
  EXPECT_FALSE(file.HasUnfinishedLine());
  EXPECT_EQ(file.TakeDiscardedLines(), 1u);
  EXPECT_EQ(ReadFile(dir / "b.log"), "");
}

// Two processes append long lines (longer than the buffer) and short ones to
// one file at once: each line must arrive whole, never with another's bytes
// inside it.
TEST(AppendFileTest, TwoProcessesAppendingNeverInterleaveInsideALine) {
  TempDir dir;
  const std::string path = dir / "shared.log";
  constexpr int kLines = 200;
  const auto lines_of = [](char who) {
    std::vector<std::string> lines;
    for (int i = 0; i < kLines; ++i) {
      const std::size_t size = i % 2 == 0 ? 200 * 1024 : 100 + static_cast<std::size_t>(i);
      std::string line(1, who);
      line += std::to_string(i);
      line += ':';
      line.append(size, who);
      lines.push_back(std::move(line));
    }
    return lines;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const char who = child == 0 ? 'c' : 'p';
  {
    AppendFile file;
    if (!file.Open(path)) ::_exit(3);
    for (const std::string& line : lines_of(who)) file.AppendLine(line);
    file.Close();
  }
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<std::string> expected;
  for (char c : {'p', 'c'}) {
    for (std::string& line : lines_of(c)) expected.insert(std::move(line));
  }
  const std::string text = ReadFile(path);
  std::size_t whole = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(expected.count(text.substr(at, end - at)), 1u) << "a line with foreign bytes at offset " << at;
    ++whole;
    at = end + 1;
  }
  EXPECT_EQ(whole, 2u * kLines);
}

}  // namespace
}  // namespace kovra
