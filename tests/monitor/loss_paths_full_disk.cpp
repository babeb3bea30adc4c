// Loss paths of a full disk, which a process file size limit stands in for.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra_sim/control.h"
#include "logging/file_size_limit.h"
#include "logging/temp_dir.h"
#include "monitor/event_ring.h"
#include "monitor/loss_paths.h"
#include "monitor/monitor_fixture.h"
#include "runtime/runtime.h"

namespace kovra::monitor::testing {

namespace {

InitOptions FullDiskOptions(const std::string& base) {
  InitOptions options;
  options.app_name = "full";
  options.log_path = base;
  options.enable_profiling = false;
  options.enable_stack_trace = false;
  return options;
}

int LaunchKernels(int kernels) {
  sim::LaunchDesc launch;
  launch.kernel = "filler";
  int launched = 0;
  for (int i = 0; i < kernels; ++i) launched += sim::LaunchKernel(launch) == 0 ? 1 : 0;
  sim::Synchronize();
  return launched;
}

// Standard error of `fn`, read through a pipe: a pipe has no file size limit.
template <typename Fn>
std::string StandardErrorOf(Fn&& fn) {
  int ends[2];
  if (::pipe(ends) != 0) return "<no pipe>";
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(ends[1], STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(ends[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(ends[0]);
  return text;
}

}  // namespace

std::vector<LossCase> FullDiskCases() {
  return {
      {
          // The disk fills while the device file takes the session's kernels,
          // its last flush included: the summary counts the lines that are in
          // the file, and the rest as lost.
          "device_file_full_at_the_last_flush",
          [](SessionRun& run) {
            ASSERT_TRUE(Init(FullDiskOptions(run.base)));
            ::kovra::testing::FileSizeLimit limit(16 * 1024);
            run.launched = LaunchKernels(300);
            Shutdown();
          },
          "write",
          false,
          false,
          true,
          [](const SessionRun& run, const Recording& files) {
            EXPECT_LT(CountType(files.device, "kernel_event"), run.launched);
            EXPECT_EQ(CountType(files.device, "shutdown"), 0);
            EXPECT_LE(files.unreadable_lines, 1) << "at most the line the limit cut";
          },
      },
  };
}

namespace {

// When the system file, which holds the summary, fails itself, the summary
// goes to the console, also with debug output off.
TEST(SummaryFileFailure, TheSummaryGoesToTheConsole) {
  sim::Reset();
  DrainRing();
  ::kovra::testing::TempDir dir;
  const std::string base = dir / "run";
  ASSERT_TRUE(Init(FullDiskOptions(base)));
  LaunchKernels(2);
  const std::string err = StandardErrorOf([] {
    ::kovra::testing::FileSizeLimit limit(1);
    Shutdown();
  });
  const std::string head = "[KOVRA-ERROR] The session summary could not be written to " + base + ".system.0.log: ";
  EXPECT_EQ(err.rfind(head, 0), 0u) << err;
  EXPECT_NE(err.find(R"({"type":"session_summary")"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("lost":{"write":)"), std::string::npos) << err;
  EXPECT_EQ(CountType(ReadRecording(base).system, "session_summary"), 0);
  sim::Reset();
  DrainRing();
}

}  // namespace

}  // namespace kovra::monitor::testing
