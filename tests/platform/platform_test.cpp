// The OS layer, the same cases on every OS: the live readings, clocks,
// random numbers, path handling (also each OS's path and library names, which
// are plain tables) and the appending file, also shared by two processes. platform_<os>_test.cpp holds what only one OS has.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/temp_dir.h"
#include "platform/append_file.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/host_stats.h"
#include "platform/os_names.h"
#include "platform/random.h"
#include "platform/thread_object.h"
#include "platform/interleaved_appends.h"
#include "support/process_support.h"

namespace kovra {
namespace {

using testing::ReadFile;
using testing::TempDir;
namespace fs = std::filesystem;

// Every OS's names are tables, so both are checked here whatever the build's OS.
struct OsNamesCase {
  const char* os;
  const char* path;
  const char* last_two;  // LastPathComponents(path, 2)
  bool runtime;          // IsRuntimeLibrary(path)
};

const OsNames& NamesOf(std::string_view os) { return os == "linux" ? LinuxNames() : WindowsNames(); }

TEST(OsNamesTest, PathComponentsAndRuntimeLibraries) {
  const OsNamesCase cases[] = {
      {"linux", "/usr/lib/x86_64-linux-gnu/libc.so.6", "x86_64-linux-gnu/libc.so.6", true},
      {"linux", "/lib64/ld-linux-x86-64.so.2", "lib64/ld-linux-x86-64.so.2", true},
      {"linux", "/opt/py/lib/libpython3.13.so.1.0", "lib/libpython3.13.so.1.0", true},
      {"linux", "/usr/lib/x86_64-linux-gnu/libasan.so.8", "x86_64-linux-gnu/libasan.so.8", true},
      {"linux", "/home/me/ext/_ops.cpython-313-x86_64-linux-gnu.so", "ext/_ops.cpython-313-x86_64-linux-gnu.so", false},
      {"linux", "/home/me/libcustom.so", "me/libcustom.so", false},
      // A backslash is an ordinary character of a Linux file name.
      {"linux", "/data/a\\b.so", "data/a\\b.so", false},
      {"linux", "libc.so.6", "libc.so.6", true},
      {"windows", "C:\\Windows\\System32\\KERNEL32.DLL", "System32\\KERNEL32.DLL", true},
      {"windows", "C:\\Windows\\SYSTEM32\\ntdll.dll", "SYSTEM32\\ntdll.dll", true},
      {"windows", "C:\\Windows\\System32\\ucrtbase.dll", "System32\\ucrtbase.dll", true},
      {"windows", "C:\\Python313\\python313.dll", "Python313\\python313.dll", true},
      {"windows", "C:/msys64/mingw64/bin/libwinpthread-1.dll", "bin/libwinpthread-1.dll", true},
      {"windows", "C:\\Program Files\\app/VCRUNTIME140.dll", "app/VCRUNTIME140.dll", true},
      {"windows", "D:\\work\\ext\\_ops.cp313-win_amd64.pyd", "ext\\_ops.cp313-win_amd64.pyd", false},
      // Linux's loader and thread library are not Windows names.
      {"windows", "C:\\lib\\libpthread.dll", "lib\\libpthread.dll", false},
  };
  for (const OsNamesCase& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + c.path);
    const OsNames& os = NamesOf(c.os);
    EXPECT_EQ(LastPathComponents(c.path, 2, os), c.last_two);
    EXPECT_EQ(IsRuntimeLibrary(c.path, os), c.runtime);
  }
}

TEST(OsNamesTest, DirectoriesJoinAndCompareAsTheOsDoes) {
  EXPECT_EQ(WithTrailingSeparator("/usr/lib/python3.13", LinuxNames()), "/usr/lib/python3.13/");
  EXPECT_EQ(WithTrailingSeparator("/usr/lib/python3.13/", LinuxNames()), "/usr/lib/python3.13/");
  EXPECT_EQ(WithTrailingSeparator("C:\\Python313\\Lib", WindowsNames()), "C:\\Python313\\Lib\\");
  EXPECT_EQ(WithTrailingSeparator("C:/Python313/Lib/", WindowsNames()), "C:/Python313/Lib/");
  EXPECT_EQ(WithTrailingSeparator("", WindowsNames()), "");
  EXPECT_TRUE(PathStartsWith("c:\\python313\\lib\\threading.py", "C:\\Python313\\Lib\\", WindowsNames()));
  EXPECT_FALSE(PathStartsWith("/usr/Lib/threading.py", "/usr/lib/", LinuxNames()));
  EXPECT_TRUE(PathStartsWith("/usr/lib/threading.py", "/usr/lib/", LinuxNames()));
  EXPECT_FALSE(PathStartsWith("/usr", "/usr/lib/", LinuxNames()));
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

// Per-thread objects that own memory: each thread has its own, keeps it across
// calls, and gets it destroyed once when it ends, the later one first, while
// the memory it owns is still whole (the destructors write into it, which a
// sanitizer or a corrupted heap turns into a failure).
struct ThreadExitLog {
  std::mutex mutex;
  std::vector<std::pair<int, int>> destroyed;  // (thread, which), in order
};
ThreadExitLog g_exit_log;

template <int Which>
struct Owned {
  int thread = -1;
  std::string text;
  std::vector<int> numbers;
  ~Owned() {
    text.assign(512, 'x');
    numbers.assign(256, Which);
    std::lock_guard lock(g_exit_log.mutex);
    g_exit_log.destroyed.emplace_back(thread, Which);
  }
};

TEST(ThreadObjectTest, EachThreadOwnsItsObjectsUntilItEnds) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    g_exit_log.destroyed.clear();
    std::vector<const void*> seen(kThreads);
    std::latch all_running(kThreads);  // every object alive at once
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &seen, &all_running] {
        auto& first = ThreadObject<Owned<1>>();
        first.thread = t;
        first.text.assign(100, 'a');
        auto& second = ThreadObject<Owned<2>>();
        second.thread = t;
        second.numbers.resize(50);
        std::vector<std::string> churn(64, std::string(64, 'c'));
        EXPECT_EQ(&ThreadObject<Owned<1>>(), &first);
        seen[static_cast<std::size_t>(t)] = &first;
        all_running.arrive_and_wait();
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::set<const void*>(seen.begin(), seen.end()).size(), std::size_t{kThreads});
    std::lock_guard lock(g_exit_log.mutex);
    ASSERT_EQ(g_exit_log.destroyed.size(), std::size_t{2 * kThreads});
    for (int t = 0; t < kThreads; ++t) {
      std::vector<int> order;
      for (const auto& [thread, which] : g_exit_log.destroyed) {
        if (thread == t) order.push_back(which);
      }
      EXPECT_EQ(order, (std::vector<int>{2, 1})) << "thread " << t;
    }
  }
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

// Each line counts under its own tag once it is in the file, however it got
// there: through the buffer, past it, in a batch, or at once. A line holding
// a line feed of its own counts once, as it was handed over.
TEST(AppendFileTest, DeliveredLinesCountEachTagAsHandedOver) {
  TempDir dir;
  const std::string path = dir / "f.log";
  AppendFile file(64);
  ASSERT_TRUE(file.Open(path));
  EXPECT_TRUE(file.AppendLine("one", 1));
  EXPECT_TRUE(file.AppendLine("two", 2));
  EXPECT_EQ(file.DeliveredLines(1), 0u);  // still in the buffer
  const std::string longer(100, 'x');
  EXPECT_TRUE(file.AppendLine(longer, 3));  // past the buffer, after what it holds
  EXPECT_EQ(file.DeliveredLines(1), 1u);
  EXPECT_TRUE(file.AppendLines("b1\nb2\nb3\n", 3, 4));
  EXPECT_TRUE(file.AppendLine("a\nb", 5));
  EXPECT_TRUE(file.AppendLine("two again", 2));
  EXPECT_TRUE(file.AppendLineNow("now", 6));
  EXPECT_TRUE(file.Flush());
  EXPECT_EQ(ReadFile(path), "one\ntwo\n" + longer + "\nb1\nb2\nb3\na\nb\ntwo again\nnow\n");
  const std::uint64_t expected[] = {0, 1, 2, 1, 3, 1, 1, 0};
  for (std::uint8_t tag = 0; tag < 8; ++tag) EXPECT_EQ(file.DeliveredLines(tag), expected[tag]) << int{tag};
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

// The removal a forked child makes without the environment's lock takes out
// exactly the one name: not a longer name it begins, not a shorter one that
// begins it.
TEST(EnvironmentTest, RemovalForAForkedChildTakesOutOnlyTheName) {
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"KOVRA_ENV_TEST", "a=b"}, {"KOVRA_ENV_TEST_LONGER", "1"}, {"KOVRA_ENV_TES", "2"}};
  for (const auto& [name, value] : variables) ASSERT_TRUE(AssignEnvironmentVariable(name, value));
  UnsetEnvironmentVariableInForkedChild("KOVRA_ENV_TEST");
  UnsetEnvironmentVariableInForkedChild("KOVRA_ENV_NEVER_SET");
  EXPECT_EQ(EnvironmentVariable("KOVRA_ENV_TEST"), std::nullopt);
  EXPECT_EQ(EnvironmentVariable("KOVRA_ENV_TEST_LONGER"), "1");
  EXPECT_EQ(EnvironmentVariable("KOVRA_ENV_TES"), "2");
  for (const auto& [name, value] : variables) UnsetEnvironmentVariable(name);
}

}  // namespace
}  // namespace kovra
