// What only the Windows platform layer has: drive, share and backslash paths,
// narrow paths in UTF-8 reaching the wide file functions, line feeds written
// as they are (no carriage return), files that stay open while another
// process deletes them, the clock tick of the processor times and symbol
// names from the debug-help interface.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "logging/temp_dir.h"
#include "platform/append_file.h"
#include "platform/file_system.h"
#include "platform/host_stats.h"
#include "platform/os_names.h"
#include "platform/stack_trace.h"

namespace kovra {
namespace {

using testing::ReadFile;
using testing::TempDir;

struct WindowsParentCase {
  const char* path;
  const char* parent;
};

class WindowsParentDirectoryTest : public ::testing::TestWithParam<WindowsParentCase> {};

TEST(OsNamesTest, ThisOsIsWindows) { EXPECT_EQ(&ThisOsNames(), &WindowsNames()); }

TEST_P(WindowsParentDirectoryTest, KeepsTheRootNameAndRootDirectory) {
  EXPECT_EQ(ParentDirectory(GetParam().path), GetParam().parent);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WindowsParentDirectoryTest,
    ::testing::Values(WindowsParentCase{"logs\\a\\run.device.0.log", "logs\\a"},
                      WindowsParentCase{"logs/a\\\\run.log", "logs/a"}, WindowsParentCase{"C:\\run.log", "C:\\"},
                      WindowsParentCase{"C:\\\\run.log", "C:\\\\"}, WindowsParentCase{"C:run.log", "C:"},
                      WindowsParentCase{"C:\\logs\\run.log", "C:\\logs"},
                      WindowsParentCase{"\\\\server\\share\\run.log", "\\\\server\\share\\"},
                      WindowsParentCase{"\\\\server\\share\\logs\\run.log", "\\\\server\\share\\logs"},
                      WindowsParentCase{"\\\\?\\C:\\logs\\run.log", "\\\\?\\C:\\logs"},
                      WindowsParentCase{"\\run.log", "\\"}));

// The narrow paths of the recorder are UTF-8; a directory and a file with
// non-ASCII names, reached through backslashes, hold what was written.
TEST(WindowsPathTest, NonAsciiNamesAndBackslashesReachTheSameFile) {
  TempDir dir;
  const std::string nested = dir.path() + "\\r\xC3\xA9sultats\\\xE6\x97\xA5\xE6\x9C\xAC";
  ASSERT_TRUE(CreateDirectories(nested));
  const std::string path = nested + "\\run.device.0.log";
  AppendFile file;
  ASSERT_TRUE(file.Open(path));
  EXPECT_TRUE(file.AppendLine("{\"type\":\"init\"}"));
  EXPECT_TRUE(file.AppendLine("second"));
  ASSERT_TRUE(file.Close());
  // The same file by its forward-slash name, read by std::filesystem from
  // UTF-8 on its own.
  const std::string same_utf8 = dir.path() + "/r\xC3\xA9sultats/\xE6\x97\xA5\xE6\x9C\xAC/run.device.0.log";
  const std::filesystem::path same(std::u8string(same_utf8.begin(), same_utf8.end()));
  EXPECT_TRUE(std::filesystem::is_regular_file(same));
  EXPECT_EQ(std::filesystem::file_size(same), 23u) << "line feeds only, no carriage returns";
  EXPECT_TRUE(RemoveFile(path));
  EXPECT_FALSE(std::filesystem::exists(same));
  EXPECT_TRUE(RemoveFile(path)) << "a file that is gone already counts as removed";
}

// A file of the session that rotation deletes may still be open in another
// process (or another channel object): the delete must not be refused.
TEST(WindowsAppendFileTest, AnOpenFileCanBeDeleted) {
  TempDir dir;
  const std::string path = dir / "old.log";
  AppendFile holder;
  ASSERT_TRUE(holder.Open(path));
  ASSERT_TRUE(holder.AppendLineNow("line"));
  EXPECT_TRUE(RemoveFile(path));
  EXPECT_TRUE(holder.Close());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WindowsAppendFileTest, LinesEndInALineFeedOnly) {
  TempDir dir;
  const std::string path = dir / "lf.log";
  AppendFile file(16);
  ASSERT_TRUE(file.Open(path));
  EXPECT_TRUE(file.AppendLine("short"));
  EXPECT_TRUE(file.AppendLine(std::string(40, 'x')));  // around the buffer
  EXPECT_TRUE(file.AppendLineNow("now"));
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(ReadFile(path), "short\n" + std::string(40, 'x') + "\nnow\n");
}

TEST(WindowsHostStatsTest, ProcessorTimesMoveAtTheClockInterrupt) {
  // Windows's clock interrupt runs every 0.5 ms to 15.625 ms.
  const std::int64_t period = SystemHostStats().UpdatePeriodNs();
  EXPECT_GE(period, 500'000);
  EXPECT_LE(period, 15'625'000);
}

[[gnu::noinline]] std::string NameOfThisFunction() {
  void* frames[4] = {};
  const std::size_t n = CaptureStackAddresses(frames, 4);
  if (n == 0) return {};
  // A return address points past its call; the byte before it is inside.
  return SymbolizeAddress(static_cast<const char*>(frames[0]) - 1);
}

TEST(WindowsStackTest, FramesAreNamedInReadableForm) {
  const std::string name = NameOfThisFunction();
  // The caller of CaptureStackAddresses, demangled with its namespaces.
  EXPECT_NE(name.find("NameOfThisFunction"), std::string::npos) << name;
  EXPECT_EQ(name.rfind("_Z", 0), std::string::npos) << name;
}

}  // namespace
}  // namespace kovra
