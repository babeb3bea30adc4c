// The monitor inside a recording session: control calls, the collector thread
// and what reaches the device log.
#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "logging/losses.h"
#include "monitor/cupti_backend.h"
#include "monitor/event_ring.h"
#include "monitor/monitor_fixture.h"
#include "monitor/monitor_testing.h"
#include "runtime/runtime.h"

namespace kovra::monitor {
namespace {

using testing::CaptureConsole;
using testing::CountOf;

std::vector<std::string> Lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int CountType(const std::vector<std::string>& lines, const std::string& type) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind("{\"type\":\"" + type + "\"", 0) == 0 ? 1 : 0;
  return n;
}

class MonitorSessionTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("kovra_monitor_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    Shutdown();
    std::filesystem::remove_all(dir_);
    testing::SimTest::TearDown();
  }
  InitOptions Options() const {
    InitOptions options;
    options.app_name = "mon";
    options.log_path = (dir_ / "run").string();
    options.enable_profiling = false;
    return options;
  }
  std::vector<std::string> DeviceLines() const { return Lines(dir_ / "run.device.0.log"); }

  std::filesystem::path dir_;
};

TEST_F(MonitorSessionTest, ShutdownWritesEveryFlushedRecordFirst) {
  ASSERT_TRUE(Init(Options()));
  sim::LaunchDesc launch;
  for (int i = 0; i < 300; ++i) ASSERT_EQ(sim::LaunchKernel(launch), 0);
  Shutdown();
  const auto lines = DeviceLines();
  EXPECT_EQ(CountType(lines, "kernel_event"), 300);
  EXPECT_EQ(lines.back().rfind("{\"type\":\"shutdown\"", 0), 0u);
  EXPECT_EQ(MonitorBackend(), nullptr);
}

TEST_F(MonitorSessionTest, SecondInitMonitorKeepsFirstBackend) {
  ASSERT_TRUE(Init(Options()));
  CuptiBackend* first = MonitorBackend();
  ASSERT_NE(first, nullptr);
  MonitorOptions other;
  other.enable_profiling = true;
  InitMonitor(other);
  EXPECT_EQ(MonitorBackend(), first);
  EXPECT_EQ(first->mode(), 1);
}

// A record drained with no session to write it to cannot become a line: it
// is counted as a write loss, never dropped in silence.
TEST_F(MonitorSessionTest, RecordsWithoutRuntimeAreCountedAsLost) {
  const LossCounts before = CurrentLosses();
  ActivityRecord record;
  record.kind = RecordKind::Kernel;
  GlobalEventRing().Push(record);
  EXPECT_TRUE(DrainOne());
  EXPECT_FALSE(DrainOne());
  EXPECT_EQ(CurrentLosses()[static_cast<std::size_t>(LossSource::kWrite)] -
                before[static_cast<std::size_t>(LossSource::kWrite)],
            1u);
}

TEST_F(MonitorSessionTest, UnknownKindIsConsumedAndCountedNotWritten) {
  ASSERT_TRUE(Init(Options()));
  StopMonitor();  // no GPU work of its own in the log
  ActivityRecord record;
  record.kind = static_cast<RecordKind>(3);
  GlobalEventRing().Push(record);
  Shutdown();
  const auto lines = DeviceLines();
  ASSERT_EQ(lines.size(), 3u);  // init, the loss and shutdown
  EXPECT_EQ(CountType(lines, "records_lost"), 1);
  EXPECT_NE(lines[1].find(R"("source":"write","count":1})"), std::string::npos) << lines[1];
}

// The "count" of every records_lost line of `source`, summed.
std::uint64_t LostInLines(const std::vector<std::string>& lines, const std::string& source) {
  std::uint64_t total = 0;
  const std::string head = R"({"type":"records_lost")";
  const std::string key = R"("source":")" + source + R"(","count":)";
  for (const auto& l : lines) {
    if (l.rfind(head, 0) != 0) continue;
    const auto at = l.find(key);
    if (at != std::string::npos) total += std::stoull(l.substr(at + key.size()));
  }
  return total;
}

// Pushes `count` memset records from this thread, as a producer outside the
// collector does.
void PushMemsets(int count) {
  ActivityRecord record;
  record.kind = RecordKind::Memset;
  CopyText(record.name, "memset");
  for (int i = 0; i < count; ++i) {
    record.corr_id = static_cast<std::uint32_t>(i);
    GlobalEventRing().Push(record);
  }
}

// A producer waits a bounded time for the collector; on a machine so loaded
// that the collector gets no processor for that long, records are dropped
// (and counted) by design. So the scenario has three chances: a producer that
// drops instead of waiting fails every one of them.
TEST_F(MonitorSessionTest, AProducerFasterThanTheCollectorWaitsInsteadOfDropping) {
  constexpr int kPushed = 20000;
  int written = 0;
  bool lost = true;
  for (int attempt = 0; attempt < 3 && (written != kPushed || lost); ++attempt) {
    InitOptions options = Options();
    const std::string base = "attempt" + std::to_string(attempt);
    options.log_path = (dir_ / base).string();
    ASSERT_TRUE(Init(options));
    StopMonitor();  // only the records pushed here
    const LossCounts before = CurrentLosses();
    PushMemsets(kPushed);
    Shutdown();
    written = CountType(Lines(dir_ / (base + ".device.0.log")), "memset_event");
    lost = !(CurrentLosses() == before);
  }
  EXPECT_EQ(written, kPushed);
  EXPECT_FALSE(lost);
}

TEST_F(MonitorSessionTest, RecordsDroppedBehindAStalledCollectorAreCountedInTheLog) {
  InitOptions options = Options();
  options.enable_debug_output = true;
  constexpr int kPushed = 5000;
  std::uint64_t dropped = 0;
  const auto console = CaptureConsole([&] {
    ASSERT_TRUE(Init(options));
    StopMonitor();
    // The collector's next periodic flush stalls for a second, as a driver
    // call that hangs would; meanwhile nobody drains the ring.
    sim::InjectDelay("cuptiActivityFlushAll", 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t before = GlobalEventRing().DroppedCount();
    PushMemsets(kPushed);
    dropped = GlobalEventRing().DroppedCount() - before;
    Shutdown();
  });
  ASSERT_GT(dropped, 0u) << "the ring holds fewer records than were pushed";
  const auto lines = DeviceLines();
  EXPECT_EQ(static_cast<std::uint64_t>(CountType(lines, "memset_event")) + dropped, std::uint64_t{kPushed});
  EXPECT_EQ(LostInLines(lines, "ring"), dropped);
  const auto system = Lines(dir_ / "run.system.0.log");
  ASSERT_GE(system.size(), 2u);
  EXPECT_NE(system[system.size() - 2].find(R"("lost":{"ring":)" + std::to_string(dropped) + "}"),
            std::string::npos)
      << system[system.size() - 2];
  EXPECT_EQ(CountOf(console.out, "[KOVRA] Event ring overflow: " + std::to_string(dropped) +
                                     " activity records dropped\n"),
            1)
      << console.out;
}

// A sample line that cannot be formatted for want of memory is lost and
// counted; the samples after it are written.
TEST_F(MonitorSessionTest, SampleLineOutOfMemoryIsCounted) {
  InitOptions options = Options();
  options.enable_profiling = true;
  ASSERT_TRUE(Init(options));
  sim::ModuleDesc module;
  sim::FunctionDesc function;
  function.name = "oom_kernel";
  function.instruction_count = 16;
  function.source_file = "oom.cu";
  module.functions.push_back(function);
  CUmodule loaded = nullptr;
  ASSERT_EQ(sim::LoadModule(module, &loaded), CUDA_SUCCESS);
  CuptiBackend* backend = MonitorBackend();
  ASSERT_NE(backend, nullptr);
  const std::uint64_t before = CurrentLosses()[static_cast<std::size_t>(LossSource::kPcSampling)];
  backend->OnScopeStart("s");
  sim::LaunchDesc launch;
  launch.kernel = "oom_kernel";
  launch.grid = {8, 1, 1};
  launch.block = {128, 1, 1};
  launch.duration_ns = 1'000'000;
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  backend->sample_sink().FailNextPushForTest();
  CaptureConsole([&] { backend->OnScopeStop("s"); });
  Shutdown();
  EXPECT_EQ(CurrentLosses()[static_cast<std::size_t>(LossSource::kPcSampling)] - before, 1u);
  EXPECT_EQ(LostInLines(DeviceLines(), "pc_sampling"), 1u);
  EXPECT_GT(CountType(Lines(dir_ / "run.scope.0.log"), "profile_sample"), 0);
  // A sample that reaches the sink once the session is gone has no file to
  // go to: it is counted as a write loss.
  const std::uint64_t writes = CurrentLosses()[static_cast<std::size_t>(LossSource::kWrite)];
  ProfileSample late;
  late.sample_count = 1;
  late.function_name = "oom_kernel";
  ScopeSampleSink sink;
  sink.Push(late);
  EXPECT_EQ(CurrentLosses()[static_cast<std::size_t>(LossSource::kWrite)] - writes, 1u);
}

TEST_F(MonitorSessionTest, RecordsCuptiDroppedAndLaunchesLeftUnmatchedAreCountedInTheLog) {
  ASSERT_TRUE(Init(Options()));
  MonitorBackend()->SetPendingExpiryNs(50'000'000);
  sim::LaunchDesc launch;
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  // The next three kernels' records never reach a buffer: CUPTI counts them,
  // and their API-side entries are left waiting until they expire.
  sim::DropActivityRecords(3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sim::LaunchKernel(launch), 0);
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  StopMonitor();  // the flush delivers the buffer, and with it CUPTI's count
  StartMonitor();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(sim::LaunchKernel(launch), 0);  // its entry sweeps the expired ones
  Shutdown();
  const auto lines = DeviceLines();
  EXPECT_EQ(CountType(lines, "kernel_event"), 3);
  EXPECT_EQ(LostInLines(lines, "cupti"), 3u);
  EXPECT_EQ(LostInLines(lines, "pending"), 3u);
  EXPECT_EQ(LostInLines(lines, "ring"), 0u);
}

TEST_F(MonitorSessionTest, NoOverflowLineWithoutDrops) {
  InitOptions options = Options();
  options.enable_debug_output = true;
  const auto console = CaptureConsole([&] {
    ASSERT_TRUE(Init(options));
    Shutdown();
  });
  EXPECT_EQ(console.out.find("overflow"), std::string::npos);
}

TEST_F(MonitorSessionTest, ScopesReachTheBackend) {
  InitOptions options = Options();
  options.enable_debug_output = true;
  const auto console = CaptureConsole([&] {
    ASSERT_TRUE(Init(options));
    NotifyScopeStart("a");
    NotifyScopeStop("a");
    Shutdown();
    NotifyScopeStart("after");  // no backend: nothing
  });
  EXPECT_EQ(CountOf(console.out, "[KOVRA] OnScopeStart\n"), 1);
  EXPECT_EQ(CountOf(console.out, "[KOVRA] OnScopeStop\n"), 1);
}

}  // namespace
}  // namespace kovra::monitor
