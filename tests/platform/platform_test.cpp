// The OS layer, the same cases on every OS: the live readings, clocks,
// random numbers, path handling and the appending file, also shared by two
// processes. platform_<os>_test.cpp holds what only one OS has.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/temp_dir.h"
#include "platform/append_file.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/host_stats.h"
#include "platform/random.h"
#include "platform/interleaved_appends.h"
#include "support/process_support.h"

namespace kovra {
namespace {

using testing::ReadFile;
using testing::TempDir;
namespace fs = std::filesystem;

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

// The coarse clock never goes back and follows the steady one to within its
// step (about 16 ms at most).
TEST(ClockTest, CoarseClockAdvancesWithTheSteadyClock) {
  const std::int64_t coarse_start = CoarseSteadyNowNs();
  const std::int64_t steady_start = SteadyNowNs();
  std::int64_t last = coarse_start;
  while (SteadyNowNs() - steady_start < 100'000'000) {
    const std::int64_t now = CoarseSteadyNowNs();
    ASSERT_GE(now, last);
    last = now;
  }
  const std::int64_t advanced = CoarseSteadyNowNs() - coarse_start;
  EXPECT_GE(advanced, 100'000'000 - 40'000'000);
  EXPECT_LE(advanced, (SteadyNowNs() - steady_start) + 40'000'000);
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
                                           ParentCase{"/run.log", "/"},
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

// Two processes append long lines (longer than the buffer) and short ones to
// one file at once, each through its own AppendFile: every line must arrive
// whole, never with the other's bytes inside it. The writers are child runs of
// this executable, started like any program on the OS (no fork), so the test
// is the same everywhere.
constexpr const char* kAppendChildVariable = "KOVRA_APPEND_CHILD_FILE";

// The body of one writer: runs only in a child started by the test below.
TEST(AppendFileChild, AppendLines) {
  const char* path = std::getenv(kAppendChildVariable);
  const char* who = std::getenv("KOVRA_APPEND_CHILD_WHO");
  if (path == nullptr || who == nullptr || *path == '\0' || *who == '\0') GTEST_SKIP() << "writer of the test below";
  AppendFile file;
  ASSERT_TRUE(file.Open(path));
  for (const std::string& line : testing::AppendLinesOf(*who)) ASSERT_TRUE(file.AppendLine(line));
  ASSERT_TRUE(file.Close());
}

TEST(AppendFileTest, TwoProcessesAppendingNeverInterleaveInsideALine) {
  if (testing::RunningUnderWine()) {
    // Measured: under load, Wine lets another process's append land inside
    // a 200 KiB WriteFile made with append-only access, which Windows places
    // at the end of the file in one step.
    GTEST_SKIP() << "Wine does not make an append-only WriteFile one step";
  }
  TempDir dir;
  const std::string path = dir / "shared.log";
  std::vector<testing::ChildProcess> writers(2);
  testing::SetEnvironment(kAppendChildVariable, path);
  const char names[] = {'a', 'b'};
  for (std::size_t i = 0; i < writers.size(); ++i) {
    testing::SetEnvironment("KOVRA_APPEND_CHILD_WHO", std::string(1, names[i]));
    ASSERT_TRUE(writers[i].Start(testing::CurrentExecutable(), {"--gtest_filter=AppendFileChild.AppendLines"}));
  }
  testing::UnsetEnvironment(kAppendChildVariable);
  testing::UnsetEnvironment("KOVRA_APPEND_CHILD_WHO");
  for (auto& writer : writers) ASSERT_EQ(writer.Wait(), 0);
  testing::ExpectWholeLinesOf(path, std::string_view(names, sizeof(names)));
}

}  // namespace
}  // namespace kovra
