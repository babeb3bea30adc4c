// Log channels on a full disk, which a file size limit of the process stands
// in for (Linux only: Windows has no such limit): a failed write is reported
// once per episode, and the channel recovers on a fresh line, every line
// written being in the file or counted as lost.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "logging/console.h"
#include "logging/file_size_limit.h"
#include "logging/log_channel.h"
#include "logging/losses.h"
#include "logging/channel_fixture.h"
#include "logging/temp_dir.h"

namespace kovra {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using testing::FileSizeLimit;
using testing::ReadFile;
using testing::ReadLines;
using testing::TempDir;

namespace fs = std::filesystem;

using testing::ChannelOptions;
using testing::ChannelTest;

std::string NumberedLine(int i) {
  std::string line = "line-" + std::to_string(i) + "-";
  line.resize(97, static_cast<char>('a' + i % 26));
  return line;
}

// A full disk: the first line that cannot be written is reported, the lines
// after it in the same failure are not; once lines are written again a new
// failure is reported anew.
TEST_F(ChannelTest, AWriteFailureIsReportedOncePerEpisode) {
  SetDebugOutput(true);
  const std::string bad = "[KOVRA-ERROR] [KOVRA-DEBUG] Write failed: Stream bad for 'device' (Check Permissions/Path)\n";
  LogChannel channel("device", ChannelOptions(dir_ / "episodes", 0, /*flush=*/true));
  // The limit holds for every file of the process, the one the console is
  // captured in too: the log file is made larger than what the capture needs.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(channel.Write(NumberedLine(0)));
  const auto full = static_cast<rlim_t>(fs::file_size(dir_ / "episodes.device.0.log"));
  for (int episode = 0; episode < 2; ++episode) {
    CaptureStderr();
    {
      FileSizeLimit limit(full);
      for (int i = 0; i < 5; ++i) EXPECT_FALSE(channel.Write(NumberedLine(1))) << i;
    }
    EXPECT_EQ(GetCapturedStderr(), bad) << "episode " << episode;
    CaptureStderr();
    EXPECT_TRUE(channel.Write(NumberedLine(2)));
    EXPECT_EQ(GetCapturedStderr(), "");
  }
}

// A write fails half way (a full disk); once space is back the channel goes on
// in the same file and first finishes the line the failure cut: every line in
// the file is whole, and the lines that could not be written are counted.
// Lines written one by one (Write) or in batches (WriteLines).
class RecoveryTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  TempDir dir_;
};

TEST_P(RecoveryTest, FailedWriteRecoversOnAFreshLine) {
  // Two plain variables: the clang we build with cannot capture a structured binding in a lambda.
  const bool flush_every_line = std::get<0>(GetParam());
  const bool batches = std::get<1>(GetParam());
  const std::string path = dir_ / "full.device.0.log";
  const LossCounts losses_before = CurrentLosses();
  int written = 0;
  std::vector<int> after_recovery;
  // Lines up to `end`, one Write each or in batches of seven.
  auto write_to = [&written, batches](LogChannel& channel, int end) {
    while (written < end) {
      if (!batches) {
        channel.Write(NumberedLine(written++));
        continue;
      }
      std::string batch;
      for (int i = 0; i < 7 && written < end; ++i) batch.append(NumberedLine(written++)).push_back('\n');
      channel.WriteLines(batch);
    }
  };
  {
    LogChannel channel("device", ChannelOptions(dir_ / "full", 0, flush_every_line));
    write_to(channel, 3);
    channel.Close();  // three whole lines on disk: 294 bytes
  }
  {
    LogChannel channel("device", ChannelOptions(dir_ / "full", 0, flush_every_line));
    {
      // Room for half a line more.
      FileSizeLimit limit(294 + 50);
      // Buffered or not, these lines meet the limit when they reach the file.
      write_to(channel, 6);
      if (!flush_every_line) {
        // Push the buffer to the file while the limit holds.
        write_to(channel, 700);
      }
      write_to(channel, written + 1);
    }
    // The limit is gone: these must all arrive, each on a line of its own.
    for (int i = 0; i < 5; ++i) after_recovery.push_back(written + i);
    write_to(channel, written + 5);
  }
  const std::vector<std::string> lines = ReadLines(path);
  ASSERT_GE(lines.size(), 3u + after_recovery.size());
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.back(), '\n');
  // Every line is a whole numbered line; numbers only grow.
  int previous = -1;
  std::vector<int> whole;
  for (const std::string& line : lines) {
    int number = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "line-%d-", &number), 1) << "merged or garbled: " << line;
    EXPECT_EQ(line, NumberedLine(number)) << "a cut line was left in the file";
    whole.push_back(number);
    EXPECT_GT(number, previous);
    previous = number;
  }
  EXPECT_EQ((std::vector<int>(whole.begin(), whole.begin() + 3)), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ((std::vector<int>(whole.end() - 5, whole.end())), after_recovery);
  // Every line written is in the file or counted as lost.
  const auto write_losses = CurrentLosses()[static_cast<std::size_t>(LossSource::kWrite)] -
                            losses_before[static_cast<std::size_t>(LossSource::kWrite)];
  EXPECT_GT(write_losses, 0u);
  EXPECT_EQ(whole.size() + write_losses, static_cast<std::size_t>(written));
}

INSTANTIATE_TEST_SUITE_P(FlushModes, RecoveryTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param) ? "flush_every_line" : "buffered") +
                                  (std::get<1>(param_info.param) ? "_batches" : "_lines");
                         });

}  // namespace
}  // namespace kovra
