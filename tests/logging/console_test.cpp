// Console diagnostics: exact text, target stream, the debug switch, and whole
// lines when several threads print at once.

#include "logging/console.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace kovra {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Restores the switch so tests do not leak it into each other.
class ConsoleTest : public ::testing::Test {
 protected:
  // Runs after every test, so a test that turns debug output on cannot leak printed lines into a
  // later test's captures.
  ~ConsoleTest() override { SetDebugOutput(false); }
};

TEST_F(ConsoleTest, NothingAtAllWhileTheSwitchIsOff) {
  // Both streams are captured and must stay empty: with the switch off, neither LogInfo nor
  // LogError prints anything.
  SetDebugOutput(false);
  CaptureStdout();
  CaptureStderr();
  LogInfo(kInfoPrefix, "Monitor started");
  LogError(kErrorPrefix, "Failed to open log file: ", std::string("x"));
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(IsDebugOutput());
}

TEST_F(ConsoleTest, InfoGoesToStdoutAndErrorsToStderr) {
  SetDebugOutput(true);
  EXPECT_TRUE(IsDebugOutput());
  CaptureStdout();
  CaptureStderr();
  LogInfo(kInfoPrefix, "Monitor started");
  LogError(kErrorPrefix, "Write failed: Channel '", std::string("scope"), "' is not opened");
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(out, "[KOVRA] Monitor started\n");
  // 24 bytes are "[KOVRA] " (8), "Monitor started" (15) and one newline, so no extra space or
  // second newline can slip in.
  EXPECT_EQ(out.size(), 24u);
  EXPECT_EQ(err, "[KOVRA-ERROR] Write failed: Channel 'scope' is not opened\n");
}

TEST_F(ConsoleTest, ArgumentsAreConcatenatedWithNothingBetween) {
  SetDebugOutput(true);
  enum class Result : int { kNotInitialized = 15 };
  const std::string name = "vec";
  const std::string_view view = "View";
  CaptureStdout();
  // Each kind of argument is printed as it is. Both 64-bit extremes appear without wrapping, the
  // enum appears as its number 15, the char as itself and the double as 0.5. The null char pointer
  // adds nothing, so "end" follows "0.5" directly.
  LogInfo(kMonitorPrefix, "a", name, view, -42, 7u, std::numeric_limits<std::uint64_t>::max(),
          std::numeric_limits<std::int64_t>::min(), ':', Result::kNotInitialized, "[CUPTI] ", 0.5,
          static_cast<const char*>(nullptr), "end");
  EXPECT_EQ(GetCapturedStdout(),
            "[KOVRA Monitor] avecView-42718446744073709551615-9223372036854775808:15[CUPTI] 0.5end\n");
}

TEST_F(ConsoleTest, OwnLineBreaksGetExactlyOneFinalNewline) {
  SetDebugOutput(true);
  CaptureStderr();
  // A message that already ends in a newline still gets one more. An empty prefix with an empty
  // message still prints a bare line, which gives the three newlines after "second".
  LogError(kErrorPrefix, "first\nsecond\n");
  LogError("", "");
  EXPECT_EQ(GetCapturedStderr(), "[KOVRA-ERROR] first\nsecond\n\n\n");
}

TEST_F(ConsoleTest, SwitchFollowsTheLastSet) {
  SetDebugOutput(true);
  SetDebugOutput(false);
  CaptureStdout();
  LogInfo(kInfoPrefix, "hidden");
  SetDebugOutput(true);
  LogInfo(kInfoPrefix, "shown");
  EXPECT_EQ(GetCapturedStdout(), "[KOVRA] shown\n");
}

// Each of 8 threads prints 200 lines tagged with its number and index, plus 100 copies of its own
// letter. A line spliced from two threads would fail to parse or show the wrong letters.
TEST_F(ConsoleTest, LinesFromManyThreadsStayWhole) {
  SetDebugOutput(true);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        LogInfo(kInfoPrefix, "thread ", t, " line ", i, " ", std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string out = GetCapturedStdout();
  // next[t] is the index expected for thread t's next line. Threads may interleave, but each
  // thread's own lines must keep their order.
  std::vector<int> next(kThreads, 0);
  std::size_t start = 0;
  int lines = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    // Every line, the last included, must end in a newline.
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[KOVRA] thread %d line %d ", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "lines of one thread out of order";
    EXPECT_EQ(line, "[KOVRA] thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        std::string(100, static_cast<char>('a' + t)));
    ++lines;
  }
  // Catches lost lines: 8 × 200 = 1600.
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace kovra
