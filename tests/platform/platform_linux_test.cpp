// What only the Linux platform layer has: the /proc parsers (idle time
// counted inside kernel time), the tick of its processor times, lines cut by
// a full disk (a file size limit stands in for it), a forked writer, and the
// POSIX reading of a path that begins with two slashes.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "logging/file_size_limit.h"
#include "logging/temp_dir.h"
#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/host_stats.h"
#include "platform/os_names.h"
#include "platform/interleaved_appends.h"
#include "platform/proc_files_linux.h"
#include "platform/process.h"

namespace kovra {
namespace {

using testing::FileSizeLimit;
using testing::ReadFile;
using testing::TempDir;

struct StatCase {
  const char* name;
  const char* text;
  std::uint64_t ticks_per_second;
  bool valid;
  CpuTimes expected;
};

class ParseStatTest : public ::testing::TestWithParam<StatCase> {};

TEST(OsNamesTest, ThisOsIsLinux) { EXPECT_EQ(&ThisOsNames(), &LinuxNames()); }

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

TEST(HostStatsTest, UpdatePeriodIsOneClockTick) {
  // Linux counts processor time in ticks of 1/100 s to 1/1000 s.
  const std::int64_t period = SystemHostStats().UpdatePeriodNs();
  EXPECT_GE(period, 1'000'000);
  EXPECT_LE(period, 10'000'000);
}

TEST(ParentDirectoryLinuxTest, TwoLeadingSlashesAreTheRoot) { EXPECT_EQ(ParentDirectory("//run.log"), "/"); }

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

// A forked child and its parent append long lines (longer than the buffer)
// and short ones to one file at once: each line must arrive whole, never with another's bytes
// inside it.
TEST(AppendFileTest, ForkedProcessesAppendingNeverInterleaveInsideALine) {
  TempDir dir;
  const std::string path = dir / "shared.log";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const char who = child == 0 ? 'c' : 'p';
  {
    AppendFile file;
    if (!file.Open(path)) ::_exit(3);
    for (const std::string& line : testing::AppendLinesOf(who)) file.AppendLine(line);
    file.Close();
  }
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  testing::ExpectWholeLinesOf(path, "pc");
}

// The process id is kept after its first reading; a forked child must
// report its own, also when the parent read it before the fork.
TEST(ProcessTest, AForkedChildReportsItsOwnProcessId) {
  ASSERT_EQ(CurrentProcessId(), static_cast<std::uint32_t>(::getpid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(CurrentProcessId() == static_cast<std::uint32_t>(::getpid()) ? 0 : 3);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(CurrentProcessId(), static_cast<std::uint32_t>(::getpid()));
}

// A variable removed by a handler for forked children is gone in the child,
// and in what the child starts, and stays in the parent.
constexpr char kForkVariable[] = "KOVRA_FORK_TEST_VARIABLE";
void ForgetForkVariable() { UnsetEnvironmentVariableInForkedChild(kForkVariable); }

TEST(EnvironmentTest, AForkedChildLosesTheVariableItsHandlerRemoves) {
  ASSERT_TRUE(AssignEnvironmentVariable(kForkVariable, "parent"));
  RunInForkedChild(&ForgetForkVariable);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::getenv(kForkVariable) != nullptr) ::_exit(3);
    // A program the child starts inherits the child's environment.
    ::execl("/bin/sh", "sh", "-c", "test -z \"${KOVRA_FORK_TEST_VARIABLE+set}\"", static_cast<char*>(nullptr));
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(EnvironmentVariable(kForkVariable), "parent");
  UnsetEnvironmentVariable(kForkVariable);
}

}  // namespace
}  // namespace kovra
