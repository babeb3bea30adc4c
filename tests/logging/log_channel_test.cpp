// Log channels and the logger: file names, directory creation, rotation,
// appending across sessions, the console lines of failures and whole lines
// under concurrent writers. Failed writes (a full disk) are in
// log_channel_full_disk_test.cpp.

#include "logging/log_channel.h"
#include "logging/losses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "logging/console.h"
#include "logging/json_check.h"
#include "logging/logger.h"
#include "logging/record_format.h"
#include "logging/channel_fixture.h"
#include "logging/temp_dir.h"

namespace kovra {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using testing::JsonReader;
using testing::ReadFile;
using testing::ReadLines;
using testing::TempDir;

namespace fs = std::filesystem;

using testing::ChannelOptions;
using testing::ChannelTest;

TEST_F(ChannelTest, FileNamesFollowBaseNameAndIndex) {
  LogChannel scope("scope", ChannelOptions(dir_ / "run.log"));
  EXPECT_EQ(scope.FileName(), dir_ / "run.log.scope.0.log");
  LogChannel device("device", ChannelOptions(dir_ / "run.log", 10));
  device.Write("more than ten bytes");
  EXPECT_EQ(device.FileName(), dir_ / "run.log.device.1.log");
  LogChannel system("system", ChannelOptions(dir_ / "train.log"));
  EXPECT_EQ(system.FileName(), dir_ / "train.log.system.0.log");
}

TEST_F(ChannelTest, OpenCreatesMissingDirectoriesAndThreeFiles) {
  Logger logger;
  ASSERT_TRUE(logger.Open(ChannelOptions(dir_ / "logs/a/run")));
  for (const char* name : {"device", "scope", "system"}) {
    EXPECT_TRUE(fs::is_regular_file(dir_ / (std::string("logs/a/run.") + name + ".0.log"))) << name;
  }
  EXPECT_EQ(ReadFile(dir_ / "logs/a/run.device.0.log"), "") << "opening writes nothing";
}

TEST_F(ChannelTest, EmptyBasePathMakesNoChannelsAndWritersStaySilent) {
  SetDebugOutput(true);
  Logger logger;
  CaptureStderr();
  EXPECT_FALSE(logger.Open(ChannelOptions("")));
  logger.LogInit(InitEvent{});
  logger.LogKernel(KernelEvent{});
  logger.LogScopeBegin(ScopeEvent{});
  logger.LogSystemSample(SystemEvent{});
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_FALSE(logger.is_open());
}

TEST_F(ChannelTest, RecordsReachTheirChannels) {
  Logger logger;
  LoggerOptions options = ChannelOptions(dir_ / "run");
  options.system_rate_ms = 250;
  ASSERT_TRUE(logger.Open(options));
  InitEvent init;
  init.app = "app";
  logger.LogInit(init);
  logger.LogKernel(KernelEvent{});
  logger.LogMemcpy(MemcpyEvent{});
  logger.LogMemset(MemsetEvent{});
  logger.LogScopeBegin(ScopeEvent{});
  logger.LogProfileSample(ProfileSampleEvent{});
  logger.LogScopeEnd(ScopeEvent{});
  logger.LogSystemStart(SystemEvent{});
  logger.LogSystemSample(SystemEvent{});
  logger.LogSystemStop(SystemEvent{});
  logger.LogShutdown(ShutdownEvent{});
  logger.Close();
  // Writers after Close drop their records silently.
  logger.LogKernel(KernelEvent{});

  auto types = [&](const char* name) {
    std::vector<std::string> result;
    for (const std::string& line : ReadLines(dir_ / (std::string("run.") + name + ".0.log"))) {
      const auto parsed = JsonReader::Parse(line);
      result.push_back(parsed ? parsed->Text("type") : "<invalid>");
    }
    return result;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(types("device"), (V{"init", "kernel_event", "memcpy_event", "memset_event", "shutdown"}));
  EXPECT_EQ(types("scope"), (V{"init", "scope_begin", "profile_sample", "scope_end", "shutdown"}));
  EXPECT_EQ(types("system"), (V{"init", "system_start", "system_sample", "system_stop", "shutdown"}));

  const auto device = ReadLines(dir_ / "run.device.0.log");
  const auto scope = ReadLines(dir_ / "run.scope.0.log");
  const auto system = ReadLines(dir_ / "run.system.0.log");
  EXPECT_EQ(device.front(), scope.front());
  EXPECT_EQ(device.front(), system.front());
  EXPECT_EQ(device.back(), system.back());
  EXPECT_NE(device.front().find(R"("system_rate_ms":250)"), std::string::npos);
}

struct RotationCase {
  const char* name;
  std::uint64_t rotate_bytes;
  std::vector<std::size_t> lengths;
  std::vector<int> file_of_line;  // index of the file each line must land in
};

class RotationTest : public ::testing::TestWithParam<RotationCase> {
 protected:
  TempDir dir_;
};

// Line by line (Write) and as one batch (WriteLines), buffered and written
// at once: the same files.
TEST_P(RotationTest, LinesLandInTheRightFileWhole) {
  const RotationCase& c = GetParam();
  std::map<int, std::vector<std::string>> expected;
  std::string batch;
  for (std::size_t i = 0; i < c.lengths.size(); ++i) {
    std::string line(c.lengths[i], static_cast<char>('a' + i));
    expected[c.file_of_line[i]].push_back(line);
    batch.append(line).push_back('\n');
  }
  for (const bool flush : {false, true}) {
    const std::string base = flush ? "now" : "buffered";
    {
      LogChannel channel("device", ChannelOptions(dir_ / (base + "-single"), c.rotate_bytes, flush));
      for (std::size_t i = 0; i < c.lengths.size(); ++i) {
        channel.Write(std::string(c.lengths[i], static_cast<char>('a' + i)));
        EXPECT_EQ(channel.file_index(), c.file_of_line[i]) << "line " << i;
      }
    }
    // The line feeds counted by the channel, and the count given by a
    // caller that knows it.
    for (const std::size_t given : {std::size_t{0}, c.lengths.size()}) {
      const std::string way = given == 0 ? "-batch" : "-counted";
      LogChannel channel("device", ChannelOptions(dir_ / (base + way), c.rotate_bytes, flush));
      EXPECT_EQ(channel.WriteLines(batch, 3, given), c.lengths.size());
      EXPECT_EQ(channel.file_index(), c.file_of_line.back());
      channel.Flush();
      EXPECT_EQ(channel.DeliveredLines(3), c.lengths.size());
    }
    const int last = c.file_of_line.back();
    for (const std::string way : {"-single", "-batch", "-counted"}) {
      for (int index = 0; index <= last; ++index) {
        const std::string path = dir_ / (base + way + ".device." + std::to_string(index) + ".log");
        EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_EQ(ReadLines(path), expected[index]) << path;
      }
      EXPECT_FALSE(fs::exists(dir_ / (base + way + ".device." + std::to_string(last + 1) + ".log")));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, RotationTest,
    ::testing::Values(
        // 20+1 and 28+1 fill 50 exactly; the next byte moves on.
        RotationCase{"exact_fit", 50, {20, 28, 0}, {0, 0, 1}},
        // A line as long as the budget never fits, even in an empty file,
        // and is written whole into the next one.
        RotationCase{"long_line_from_empty", 50, {50}, {1}},
        RotationCase{"long_lines_each_new_file", 50, {60, 5, 49, 49}, {1, 2, 3, 4}},
        RotationCase{"just_below_budget", 50, {49, 0}, {0, 1}},
        RotationCase{"never", 0, {5000, 5000, 0}, {0, 0, 0}},
        // Batches larger than the file's write buffer, within the budget and across it.
        RotationCase{"past_the_buffer", 0, {70000, 10, 70000}, {0, 0, 0}},
        RotationCase{"past_the_buffer_and_budget", 100000, {70000, 10, 70000, 10}, {0, 0, 1, 1}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ChannelTest, LaterSessionAppendsAndCountsOnlyItsOwnBytes) {
  {
    LogChannel first("scope", ChannelOptions(dir_ / "s", 50));
    first.Write(std::string(30, 'a'));  // 31 bytes in file 0
    first.Write(std::string(30, 'b'));  // file 1
  }
  {
    // 41 bytes: beyond the budget counting the file, within it counting the
    // session, so it stays in file 0. Its next rotation reaches the earlier
    // session's file 1 and appends there.
    LogChannel second("scope", ChannelOptions(dir_ / "s", 50));
    second.Write(std::string(40, 'c'));
    second.Write(std::string(40, 'd'));
  }
  EXPECT_EQ(ReadLines(dir_ / "s.scope.0.log"), (std::vector<std::string>{std::string(30, 'a'), std::string(40, 'c')}));
  EXPECT_EQ(ReadLines(dir_ / "s.scope.1.log"), (std::vector<std::string>{std::string(30, 'b'), std::string(40, 'd')}));
}

TEST_F(ChannelTest, FlushEveryLineMakesEachLineVisibleAtOnce) {
  LogChannel channel("system", ChannelOptions(dir_ / "f", 0, true));
  channel.Write("one");
  EXPECT_EQ(ReadFile(dir_ / "f.system.0.log"), "one\n");
  channel.Write("two");
  EXPECT_EQ(ReadFile(dir_ / "f.system.0.log"), "one\ntwo\n");
}

TEST_F(ChannelTest, ClosedChannelReportsAndDrops) {
  SetDebugOutput(true);
  LogChannel channel("device", ChannelOptions(dir_ / "c"));
  channel.Write("kept");
  channel.Close();
  EXPECT_FALSE(channel.enabled());
  CaptureStderr();
  channel.Write("dropped");
  channel.Open();  // a disabled channel never attaches again
  channel.Write("dropped too");
  EXPECT_EQ(GetCapturedStderr(),
            "[KOVRA-ERROR] Write failed: Channel 'device' is not opened\n"
            "[KOVRA-ERROR] Write failed: Channel 'device' is not opened\n");
  EXPECT_EQ(ReadFile(dir_ / "c.device.0.log"), "kept\n");
}

// A base path below a regular file cannot be created; removing the file makes
// the location writable, and the next write creates the directory and file.
TEST_F(ChannelTest, UnwritableLocationDropsLinesWithConsoleLinesThenRecovers) {
  SetDebugOutput(true);
  const std::string blocker = dir_ / "blocker";
  testing::WriteFile(blocker, "not a directory");
  const std::string base = blocker + "/run";

  Logger logger;
  CaptureStderr();
  EXPECT_TRUE(logger.Open(ChannelOptions(base)));
  EXPECT_EQ(GetCapturedStderr(), "[KOVRA-ERROR] Failed to open log file: " + base + ".device.0.log\n" +
                                     "[KOVRA-ERROR] Failed to open log file: " + base + ".scope.0.log\n" +
                                     "[KOVRA-ERROR] Failed to open log file: " + base + ".system.0.log\n");
  CaptureStderr();
  logger.LogKernel(KernelEvent{});
  EXPECT_EQ(GetCapturedStderr(),
            "[KOVRA-ERROR] Failed to open log file: " + base + ".device.0.log\n"
            "[KOVRA-ERROR] [KOVRA-DEBUG] Write failed: Stream bad for 'device' (Check Permissions/Path)\n");

  fs::remove(blocker);
  KernelEvent kernel;
  kernel.name = "after";
  CaptureStderr();
  logger.LogKernel(kernel);
  EXPECT_EQ(GetCapturedStderr(), "");
  logger.Close();
  const auto lines = ReadLines(base + ".device.0.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(JsonReader::Parse(lines[0])->Text("name"), "after");
}

TEST_F(ChannelTest, FileNameThatIsADirectoryDropsLines) {
  SetDebugOutput(true);
  fs::create_directories(dir_ / "d.scope.0.log");
  CaptureStderr();
  LogChannel channel("scope", ChannelOptions(dir_ / "d"));
  channel.Write("x");
  EXPECT_EQ(GetCapturedStderr(),
            "[KOVRA-ERROR] Failed to open log file: " + (dir_ / "d.scope.0.log") + "\n"
            "[KOVRA-ERROR] Failed to open log file: " + (dir_ / "d.scope.0.log") + "\n"
            "[KOVRA-ERROR] [KOVRA-DEBUG] Write failed: Stream bad for 'scope' (Check Permissions/Path)\n");
}

TEST_F(ChannelTest, MaxFilesKeepsTheNewestFilesOfThisLogger) {
  // A file of an earlier run with a number this logger will not reach is not
  // this logger's to delete.
  testing::WriteFile(dir_ / "bounded.device.40.log", "earlier\n");
  LoggerOptions options = ChannelOptions(dir_ / "bounded", 64);
  options.max_files = 3;
  {
    LogChannel channel("device", options);
    // 40 bytes with its line feed: one line per file.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(channel.Write("line " + std::to_string(i) + std::string(32, 'x')));
    EXPECT_EQ(channel.file_index(), 9);
  }
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    kept.push_back(entry.path().filename().string());
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"bounded.device.40.log", "bounded.device.7.log",
                                            "bounded.device.8.log", "bounded.device.9.log"}));
  EXPECT_EQ(ReadFile(dir_ / "bounded.device.9.log"), "line 9" + std::string(32, 'x') + "\n");
}

TEST_F(ChannelTest, ConcurrentWritersKeepEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 600;
  Logger logger;
  ASSERT_TRUE(logger.Open(ChannelOptions(dir_ / "mt", 32 * 1024)));
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    SystemEvent sample;
    sample.name = "sampler";
    while (!stop.load()) {
      logger.LogSystemSample(sample);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      ScopeEvent scope;
      scope.name = "thread-" + std::to_string(t) + std::string(static_cast<std::size_t>(t) * 50, '"');
      for (int i = 0; i < kLines; ++i) {
        scope.scope_depth = i;
        if (i % 2 == 0) {
          logger.LogScopeBegin(scope);
        } else {
          logger.LogScopeEnd(scope);
        }
        ProfileSampleEvent sample;
        sample.corr_id = t * kLines + i;
        logger.LogProfileSample(sample);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  stop = true;
  sampler.join();
  logger.Close();

  std::vector<int> next(kThreads, 0);
  int samples = 0;
  int files = 0;
  for (int index = 0; fs::exists(dir_ / ("mt.scope." + std::to_string(index) + ".log")); ++index) {
    ++files;
    const std::string path = dir_ / ("mt.scope." + std::to_string(index) + ".log");
    EXPECT_LE(fs::file_size(path), 32u * 1024u) << path;
    for (const std::string& line : ReadLines(path)) {
      const auto parsed = JsonReader::Parse(line);
      ASSERT_TRUE(parsed.has_value()) << line;
      if (parsed->Text("type") == "profile_sample") {
        ++samples;
        continue;
      }
      const std::string name = parsed->Text("name");
      const int t = name[7] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << name;
      EXPECT_EQ(parsed->Text("scope_depth"), std::to_string(next[static_cast<std::size_t>(t)]++));
    }
  }
  EXPECT_GT(files, 1);
  EXPECT_EQ(samples, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], kLines);
  for (const std::string& line : ReadLines(dir_ / "mt.system.0.log"))
    EXPECT_TRUE(JsonReader::Parse(line).has_value()) << line;
}

}  // namespace
}  // namespace kovra
