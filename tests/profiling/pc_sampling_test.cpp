#include "profiling/pc_sampling.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <array>
#include <atomic>
#include <future>
#include <numeric>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "logging/losses.h"
#include "profiling_fixture.h"

namespace kovra::testing {
namespace {

struct PeriodCase {
  std::int64_t cycles;
  std::uint32_t exponent;
};

class SamplingPeriodTest : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(SamplingPeriodTest, NearestExponentInRange) {
  EXPECT_EQ(PcSampler::SamplingPeriodExponent(GetParam().cycles), GetParam().exponent)
      << GetParam().cycles << " cycles";
}

INSTANTIATE_TEST_SUITE_P(Cycles, SamplingPeriodTest,
                         ::testing::Values(PeriodCase{5000, 12}, PeriodCase{4096, 12},
                                           PeriodCase{6200, 13}, PeriodCase{6100, 12},
                                           PeriodCase{0, 5}, PeriodCase{-3, 5},
                                           PeriodCase{40, 5}, PeriodCase{50, 6},
                                           PeriodCase{std::int64_t{1} << 31, 31},
                                           PeriodCase{std::int64_t{1} << 40, 31}));

// Names of the stall reasons as the platform lists them, by index.
std::map<std::uint32_t, std::string> StallNames(CUcontext ctx) {
  std::size_t count = 0;
  CUpti_PCSamplingGetNumStallReasonsParams num{};
  num.size = CUpti_PCSamplingGetNumStallReasonsParamsSize;
  num.ctx = ctx;
  num.numStallReasons = &count;
  EXPECT_EQ(cuptiPCSamplingGetNumStallReasons(&num), CUPTI_SUCCESS);
  std::vector<std::uint32_t> indexes(count);
  std::vector<std::array<char, 128>> names(count);
  std::vector<char*> pointers;
  for (auto& name : names) pointers.push_back(name.data());
  CUpti_PCSamplingGetStallReasonsParams params{};
  params.size = CUpti_PCSamplingGetStallReasonsParamsSize;
  params.ctx = ctx;
  params.numStallReasons = count;
  params.stallReasonIndex = indexes.data();
  params.stallReasons = pointers.data();
  EXPECT_EQ(cuptiPCSamplingGetStallReasons(&params), CUPTI_SUCCESS);
  std::map<std::uint32_t, std::string> out;
  for (std::size_t i = 0; i < count; ++i) out[indexes[i]] = names[i].data();
  return out;
}

// Every PC sample of the test kernel: stall-attributed, named, located.
void ExpectLocatedSamples(const std::vector<StoredSample>& samples,
                          const std::map<std::uint32_t, std::string>& names,
                          const std::string& file = "kernels/test_kernel.cu",
                          std::uint32_t first_line = 40, std::uint32_t instructions = 24) {
  ASSERT_FALSE(samples.empty());
  for (const auto& s : samples) {
    EXPECT_GT(s.sample_count, 0u);
    ASSERT_TRUE(names.count(s.stall_reason)) << s.stall_reason;
    EXPECT_EQ(s.reason_name, names.at(s.stall_reason));
    EXPECT_EQ(s.function_name, "kovra_test_kernel");
    EXPECT_EQ(s.source_file, file);
    EXPECT_GE(s.source_line, first_line);
    EXPECT_LT(s.source_line, first_line + instructions);
    EXPECT_EQ(s.device_id, 0u);
    EXPECT_NE(s.corr_id, 0u);
    EXPECT_GT(s.ts_ns, 0);
    EXPECT_TRUE(s.metric_name.empty());
  }
}

TEST_F(ProfilingTest, DefaultDeviceRefusesActivityKindAndUsesSamplingApi) {
  const Console start = StartSession();
  EXPECT_EQ(profiler_->PcSampling().Mode(), PcSamplingMode::SamplingApi);
  EXPECT_NE(profiler_->Context(), nullptr);
  EXPECT_EQ(start.out,
            "[KOVRA] [PC Sampling] Activity API not supported, trying PC Sampling API...\n"
            "[KOVRA] [PC Sampling] Using PC Sampling API (cuptiPCSampling*)\n"
            "[KOVRA] [PC Sampling] Enabled SOURCE_LOCATOR activity kind for Sampling API.\n");
}

TEST_F(ProfilingTest, OlderDeviceUsesActivityKindAndScopesDoNotCount) {
  sim::ConfigureDevices({sim::DeviceConfig::ForComputeCapability(6, 1)});
  const Console start = StartSession();
  EXPECT_EQ(profiler_->PcSampling().Mode(), PcSamplingMode::ActivityApi);
  EXPECT_TRUE(start.Has("[KOVRA] [PC Sampling] Using Activity API (CUPTI_ACTIVITY_KIND_PC_SAMPLING)\n"));
  const Console open = Open();
  const Console close = Close();
  EXPECT_FALSE(open.Has("PC Sampling"));
  EXPECT_FALSE(close.Has("PC Sampling"));
  EXPECT_EQ(profiler_->PcSampling().RefCount(), 0);
}

TEST_F(ProfilingTest, ActivityKindRefusedOtherwiseDisablesSampling) {
  sim::InjectResult("cuptiActivityEnable", CUPTI_ERROR_INVALID_PARAMETER);
  const Console start = StartSession();
  EXPECT_EQ(profiler_->PcSampling().Mode(), PcSamplingMode::Disabled);
  EXPECT_TRUE(start.Has("[KOVRA-ERROR] [PC Sampling] Failed to enable: CUPTI_ERROR_INVALID_PARAMETER\n"));
  Open();
  EXPECT_EQ(profiler_->PcSampling().RefCount(), 0);
  const Console close = Close();
  EXPECT_FALSE(close.Has("RefCount"));
}

TEST_F(ProfilingTest, NestedScopesStartOnceAndCollectAtLastClose) {
  Subscribe();
  StartSession();
  Load(TestModule());
  const auto names = StallNames(profiler_->Context());

  const Console outer = Open();
  EXPECT_TRUE(outer.Has("[KOVRA] Configuring PC Sampling...\n"));
  EXPECT_EQ(outer.Count("[KOVRA] Mapped Stall "), names.size());
  EXPECT_TRUE(outer.Has("[KOVRA] [PC Sampling] configured and enabled successfully.\n"));
  EXPECT_TRUE(outer.Has("[KOVRA] [PC Sampling] Starting with ctx=0x"));
  EXPECT_TRUE(outer.Has("[KOVRA] [PC Sampling] >>> STARTED (Scope Begin) <<<\n"));
  const Console inner = Open();
  EXPECT_EQ(inner.out, "[KOVRA] [PC Sampling] already active (RefCount=2)\n");

  Launch("kovra_test_kernel");
  const Console inner_close = Close();
  EXPECT_TRUE(inner_close.Has("[KOVRA] [PC Sampling] still active (RefCount=1)\n"));
  EXPECT_TRUE(PcSamples(sink_->Take()).empty());

  const Console outer_close = Close();
  EXPECT_TRUE(outer_close.Has("[KOVRA] [PC Sampling] <<< STOPPING (Scope End) >>>\n"));
  EXPECT_TRUE(outer_close.Has("[KOVRA] [PC Sampling] Collected "));
  EXPECT_TRUE(outer_close.Has("sourceFile is kernels/test_kernel.cu\n"));
  EXPECT_EQ(profiler_->PcSampling().RefCount(), 0);
  ExpectLocatedSamples(PcSamples(sink_->Take()), names);

  // The next outermost scope configures anew but keeps the stall table.
  const Console again = Open();
  EXPECT_TRUE(again.Has("[KOVRA] Configuring PC Sampling...\n"));
  EXPECT_FALSE(again.Has("Mapped Stall"));
  EXPECT_TRUE(again.Has(">>> STARTED (Scope Begin) <<<"));
  Launch("kovra_test_kernel");
  Close();
  ExpectLocatedSamples(PcSamples(sink_->Take()), names);
}

TEST_F(ProfilingTest, TwoThreadsShareOneSamplingRun) {
  Subscribe();
  StartSession();
  Load(TestModule());
  const CUcontext ctx = profiler_->Context();
  Open();
  Console second;
  std::thread([&] {
    cuCtxSetCurrent(ctx);
    second = Open();
    Launch("kovra_test_kernel");
    EXPECT_TRUE(Close().Has("still active (RefCount=1)"));
  }).join();
  EXPECT_TRUE(second.Has("[KOVRA] [PC Sampling] already active (RefCount=2)\n"));
  EXPECT_FALSE(second.Has("STARTED"));
  Launch("kovra_test_kernel");
  Close();
  EXPECT_FALSE(PcSamples(sink_->Take()).empty());
}

TEST_F(ProfilingTest, UnderflowLeavesCountAtZero) {
  StartSession();
  const Console close = Close();
  EXPECT_TRUE(close.Has("[KOVRA-ERROR] [PC Sampling] RefCount underflow!\n"));
  EXPECT_EQ(profiler_->PcSampling().RefCount(), 0);
  // A later scope still starts sampling.
  EXPECT_TRUE(Open().Has(">>> STARTED (Scope Begin) <<<"));
  EXPECT_EQ(profiler_->PcSampling().RefCount(), 1);
  Close();
}

// Scopes open and close on threads that have no CUDA context (a data-loading
// thread, say): the profiling context is made current for the call only, and
// the thread is left without one.
TEST_F(ProfilingTest, ThreadsWithoutAContextStartAndCollectSampling) {
  Subscribe();
  StartSession();
  Load(TestModule());
  const auto without_context = [](auto&& fn) {
    std::thread([&] {
      CUcontext before = reinterpret_cast<CUcontext>(1);
      ASSERT_EQ(cuCtxGetCurrent(&before), CUDA_SUCCESS);
      ASSERT_EQ(before, nullptr);
      fn();
      CUcontext after = reinterpret_cast<CUcontext>(1);
      ASSERT_EQ(cuCtxGetCurrent(&after), CUDA_SUCCESS);
      EXPECT_EQ(after, nullptr);
    }).join();
  };
  Console open;
  without_context([&] { open = Open(); });
  EXPECT_TRUE(open.Has(">>> STARTED (Scope Begin) <<<")) << open.out << open.err;
  EXPECT_FALSE(open.Has("KOVRA-ERROR")) << open.err;
  Launch("kovra_test_kernel");
  Console close;
  without_context([&] { close = Close(); });
  EXPECT_FALSE(close.Has("Aborting")) << close.err;
  EXPECT_FALSE(PcSamples(sink_->Take()).empty());
  // Collection disabled sampling: a new enable is not refused as a repeat.
  CUpti_PCSamplingEnableParams enable{};
  enable.size = CUpti_PCSamplingEnableParamsSize;
  enable.ctx = profiler_->Context();
  EXPECT_EQ(cuptiPCSamplingEnable(&enable), CUPTI_SUCCESS);
  CUpti_PCSamplingDisableParams disable{};
  disable.size = CUpti_PCSamplingDisableParamsSize;
  disable.ctx = profiler_->Context();
  EXPECT_EQ(cuptiPCSamplingDisable(&disable), CUPTI_SUCCESS);
}

// A failure after sampling was enabled leaves it disabled, so the next scope
// starts from scratch instead of meeting a half-configured context.
struct FailureAfterEnable {
  const char* entry_point;
  const char* line;
};

class FailureAfterEnableTest : public ProfilingTest, public ::testing::WithParamInterface<FailureAfterEnable> {};

TEST_P(FailureAfterEnableTest, DisablesSamplingAgain) {
  Subscribe();
  StartSession();
  Load(TestModule());
  sim::InjectResult(GetParam().entry_point, CUPTI_ERROR_UNKNOWN);
  const Console open = Open();
  EXPECT_TRUE(open.Has(GetParam().line)) << open.out << open.err;
  CUpti_PCSamplingEnableParams enable{};
  enable.size = CUpti_PCSamplingEnableParamsSize;
  enable.ctx = profiler_->Context();
  EXPECT_EQ(cuptiPCSamplingEnable(&enable), CUPTI_SUCCESS);  // not "already enabled"
  CUpti_PCSamplingDisableParams disable{};
  disable.size = CUpti_PCSamplingDisableParamsSize;
  disable.ctx = profiler_->Context();
  EXPECT_EQ(cuptiPCSamplingDisable(&disable), CUPTI_SUCCESS);
  Close();
  // The next scope samples normally.
  EXPECT_TRUE(Open().Has(">>> STARTED (Scope Begin) <<<"));
  Launch("kovra_test_kernel");
  Close();
  EXPECT_FALSE(PcSamples(sink_->Take()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailureAfterEnableTest,
    ::testing::Values(FailureAfterEnable{"cuptiPCSamplingSetConfigurationAttribute", "SetConfigurationAttribute Failed"},
                      FailureAfterEnable{"cuptiPCSamplingStart", "cuptiPCSamplingStart failed"}),
    [](const auto& param_info) {
      return std::string(param_info.param.entry_point).substr(std::string("cuptiPCSampling").size());
    });

TEST_F(ProfilingTest, ModuleLoadedBeforeSubscriptionHasNoSourceLocation) {
  StartSession();
  Load(TestModule());
  Subscribe();
  Open();
  Launch("kovra_test_kernel");
  Close();
  const auto samples = PcSamples(sink_->Take());
  ASSERT_FALSE(samples.empty());
  for (const auto& s : samples) {
    EXPECT_EQ(s.function_name, "kovra_test_kernel");
    EXPECT_EQ(s.source_file, "");
    EXPECT_EQ(s.source_line, 0u);
    EXPECT_GT(s.sample_count, 0u);
  }
}

// One injected CUPTI answer during a scope cycle, the line it must produce and
// whether the cycle still yields PC samples.
struct FaultCase {
  const char* name;
  const char* entry_point;
  int result;
  const char* line;
  bool samples;
};

class PcSamplingFaultTest : public ProfilingTest,
                            public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PcSamplingFaultTest, ReportsAndGoesOn) {
  const FaultCase& fault = GetParam();
  Subscribe();
  StartSession();
  Load(TestModule());
  sim::InjectResult(fault.entry_point, fault.result);
  Console cycle = Open();
  Launch("kovra_test_kernel");
  const Console close = Close();
  cycle.out += close.out;
  cycle.err += close.err;
  EXPECT_TRUE(cycle.Has(fault.line)) << cycle.out << cycle.err;
  EXPECT_EQ(!PcSamples(sink_->Take()).empty(), fault.samples);
  EXPECT_EQ(profiler_->PcSampling().RefCount(), 0);

  // The session goes on: a clean cycle afterwards samples again.
  sim::ClearInjections();
  Open();
  Launch("kovra_test_kernel");
  Close();
  if (std::string(fault.entry_point) != "cuptiPCSamplingGetNumStallReasons") {
    EXPECT_FALSE(PcSamples(sink_->Take()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PcSamplingFaultTest,
    ::testing::Values(
        FaultCase{"EnableRefused", "cuptiPCSamplingEnable", CUPTI_ERROR_INVALID_PARAMETER,
                  "[KOVRA-ERROR] [PC Sampling] cuptiPCSamplingEnable FAILED: "
                  "CUPTI_ERROR_INVALID_PARAMETER\n",
                  false},
        FaultCase{"StallCountRefused", "cuptiPCSamplingGetNumStallReasons",
                  CUPTI_ERROR_INVALID_PARAMETER,
                  "[KOVRA] [PC Sampling] configured and enabled successfully.\n", false},
        FaultCase{"AttributesRefused", "cuptiPCSamplingSetConfigurationAttribute",
                  CUPTI_ERROR_INVALID_PARAMETER,
                  "[KOVRA-ERROR] [PC Sampling] SetConfigurationAttribute Failed: "
                  "CUPTI_ERROR_INVALID_PARAMETER\n",
                  false /* enabled but unconfigured sampling is disabled again */},
        FaultCase{"StartImplicit", "cuptiPCSamplingStart", CUPTI_ERROR_INVALID_OPERATION,
                  "[KOVRA] [KOVRA] PC Sampling already active (Implicit Start).\n", false},
        FaultCase{"StartNotSupported", "cuptiPCSamplingStart", CUPTI_ERROR_NOT_SUPPORTED,
                  "[KOVRA] [KOVRA] PC Sampling not supported on this GPU/configuration.\n", false},
        FaultCase{"StartLegacy", "cuptiPCSamplingStart", CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED,
                  "[KOVRA] [KOVRA] PC Sampling not supported on this GPU/configuration.\n", false},
        FaultCase{"StartFailed", "cuptiPCSamplingStart", CUPTI_ERROR_UNKNOWN,
                  "[KOVRA-ERROR] [PC Sampling] cuptiPCSamplingStart failed: CUPTI_ERROR_UNKNOWN "
                  "(Code: 999)\n",
                  false},
        FaultCase{"GetDataFailed", "cuptiPCSamplingGetData", CUPTI_ERROR_UNKNOWN,
                  "[KOVRA-ERROR] [PC Sampling] cuptiPCSamplingGetData FAILED: CUPTI_ERROR_UNKNOWN\n",
                  false},
        FaultCase{"DeviceIdRefused", "cuptiGetDeviceId", CUPTI_ERROR_INVALID_CONTEXT,
                  "[KOVRA-ERROR] [KOVRA] cuptiGetDeviceId FAILED: 3\n", true},
        FaultCase{"CorrelationRefused", "cuptiGetSassToSourceCorrelation",
                  CUPTI_ERROR_INVALID_PARAMETER,
                  "[KOVRA-ERROR] [SASS Metrics] cuptiGetSassToSourceCorrelation FAILED: "
                  "CUPTI_ERROR_INVALID_PARAMETER\n",
                  true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ProfilingTest, StallNamesRefusedPrintsRawLineAndNamesByIndex) {
  Subscribe();
  StartSession();
  Load(TestModule());
  sim::InjectResult("cuptiPCSamplingGetStallReasons", CUPTI_ERROR_INVALID_PARAMETER);
  SetDebugOutput(false);
  const Console open = Open();
  // This one line ignores the debug switch.
  EXPECT_EQ(open.out, "error 1\n");
  EXPECT_EQ(open.err, "");
  SetDebugOutput(true);
  Launch("kovra_test_kernel");
  Close();
  const auto samples = PcSamples(sink_->Take());
  ASSERT_FALSE(samples.empty());
  for (const auto& s : samples) {
    EXPECT_EQ(s.reason_name, "Stall_" + std::to_string(s.stall_reason));
  }
}

TEST_F(ProfilingTest, NoContextObtainable) {
  sim::InjectResult("cudaFree", 3 /* cudaErrorInitializationError */, -1);
  sim::InjectResult("cuDevicePrimaryCtxRetain", CUDA_ERROR_NO_DEVICE, -1);
  const Console start = StartSession();
  EXPECT_EQ(profiler_->Context(), nullptr);
  EXPECT_FALSE(profiler_->Sass().IsConfigured());
  const Console open = Open();
  EXPECT_TRUE(open.Has("[KOVRA-ERROR] [FATAL] No Context for Profiling.\n"));
  EXPECT_TRUE(open.Has("[KOVRA-ERROR] [KOVRA] Cannot start PC Sampling: ctx_ is NULL!\n"));
  EXPECT_EQ(profiler_->PcSampling().RefCount(), 1);
  const Console close = Close();
  EXPECT_TRUE(close.Has("[KOVRA-ERROR] [KOVRA] Aborting PC Sampling: Context invalid.\n"));
  EXPECT_EQ(profiler_->PcSampling().RefCount(), 0);
}

std::uint64_t SampleSum(const std::vector<StoredSample>& samples) {
  return std::accumulate(samples.begin(), samples.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const StoredSample& s) { return sum + s.sample_count; });
}

// Holds the profiling thread in its next push until released, and notes on
// which thread that push came.
class HeldPush {
 public:
  explicit HeldPush(RecordingSink& sink) : released_(release_.get_future().share()) {
    sink.OnNextPush([this] {
      pusher_.store(std::this_thread::get_id());
      // A push on the closing thread itself must not wait for a release that
      // only that thread could give.
      if (pusher_.load() == closer_) return;
      entered_.set_value();
      released_.wait();
    });
  }
  // Returns once the held push has begun on another thread than this one.
  void WaitUntilHeld() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }
  std::thread::id pusher() const { return pusher_.load(); }

 private:
  const std::thread::id closer_ = std::this_thread::get_id();
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::atomic<std::thread::id> pusher_{};
};

// The closing thread stops sampling and returns; the samples are fetched and
// written by the profiling thread, which is still writing when the close has
// returned, and every sample the platform took reaches the sink.
TEST_F(ProfilingTest, CloseReturnsBeforeItsSamplesAreWritten) {
  Subscribe();
  StartSession();
  Load(TestModule());
  HeldPush held(*sink_);
  Open();
  Launch("kovra_test_kernel");
  Capture([&] { profiler_->OnScopeStop(); });
  ASSERT_NE(held.pusher(), std::this_thread::get_id());
  held.WaitUntilHeld();
  EXPECT_NE(held.pusher(), std::this_thread::get_id());
  EXPECT_TRUE(sink_->Take().empty());
  EXPECT_EQ(profiler_->PcSampling().RefCount(), 0);
  held.Release();
  Capture([&] { profiler_->WaitForCollections(); });
  const auto samples = PcSamples(sink_->Take());
  ExpectLocatedSamples(samples, StallNames(profiler_->Context()));
  EXPECT_EQ(SampleSum(samples), sim::PcSamplesTaken());
}

// An outermost scope opens while the profiling thread is still busy with an
// earlier one and the range before it is stopped but not fetched: the opener
// fetches that range itself and starts the next. Every sample of the three
// ranges is written, range after range.
TEST_F(ProfilingTest, ReopenedWhileCollectionRunsLosesNothing) {
  Subscribe();
  StartSession();
  Load(TestModule());
  HeldPush held(*sink_);
  Capture([&] {
    profiler_->OnScopeStart();
    Launch("kovra_test_kernel");
    profiler_->OnScopeStop();  // range 1: the profiling thread is held writing it
    held.WaitUntilHeld();
    profiler_->OnScopeStart();
    Launch("kovra_test_kernel");
    profiler_->OnScopeStop();  // range 2: stopped, not fetched
  });
  const Console reopen = Open();  // range 3
  EXPECT_TRUE(reopen.Has("[KOVRA] [PC Sampling] Collected 24 PC records.\n"));
  EXPECT_TRUE(reopen.Has(">>> STARTED (Scope Begin) <<<"));
  EXPECT_FALSE(reopen.Has("Configuring PC Sampling"));
  Launch("kovra_test_kernel");
  Capture([&] { profiler_->OnScopeStop(); });
  held.Release();
  Capture([&] { profiler_->WaitForCollections(); });

  const auto samples = PcSamples(sink_->Take());
  ExpectLocatedSamples(samples, StallNames(profiler_->Context()));
  EXPECT_EQ(SampleSum(samples), sim::PcSamplesTaken());
  std::vector<std::uint32_t> ranges;
  for (const auto& s : samples) {
    if (ranges.empty() || ranges.back() != s.corr_id) ranges.push_back(s.corr_id);
  }
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_TRUE(std::is_sorted(ranges.begin(), ranges.end()));
  // Sampling ended disabled: the next scope configures afresh.
  EXPECT_TRUE(Open().Has("Configuring PC Sampling..."));
  Close();
}

// Each launch leaves one PC record per sampled instruction; this many
// launches leave more records than one fetch holds.
constexpr int kLaunchesOverOneFetch =
    static_cast<int>(PcSamplingBuffers::kRecords / 24) + 8;

TEST_F(ProfilingTest, FetchLoopDrainsMoreThanOneBuffer) {
  Subscribe();
  StartSession();
  Load(TestModule());
  Open();
  for (int i = 0; i < kLaunchesOverOneFetch; ++i) Launch("kovra_test_kernel");
  const std::size_t records = std::size_t{kLaunchesOverOneFetch} * 24;
  const Console close = Close();
  EXPECT_TRUE(close.Has("[KOVRA] [PC Sampling] Collected 65536 PC records (more remaining).\n"));
  EXPECT_TRUE(close.Has("[KOVRA] [PC Sampling] Collected " +
                        std::to_string(records - PcSamplingBuffers::kRecords) + " PC records.\n"));
  const auto samples = PcSamples(sink_->Take());
  std::set<std::uint32_t> correlations;
  for (const auto& s : samples) correlations.insert(s.corr_id);
  EXPECT_EQ(correlations.size(), static_cast<std::size_t>(kLaunchesOverOneFetch));
}

TEST_F(ProfilingTest, GetDataFailingMidLoopStillDisables) {
  Subscribe();
  StartSession();
  Load(TestModule());
  Open();
  for (int i = 0; i < kLaunchesOverOneFetch; ++i) Launch("kovra_test_kernel");
  // The first fetch succeeds with more remaining; the second one fails.
  sim::InjectResult("cuptiPCSamplingGetData", CUPTI_ERROR_UNKNOWN, 1, 1);
  const Console close = Close();
  EXPECT_TRUE(close.Has(" PC records (more remaining).\n"));
  EXPECT_TRUE(close.Has("[KOVRA-ERROR] [PC Sampling] cuptiPCSamplingGetData FAILED: CUPTI_ERROR_UNKNOWN\n"));
  EXPECT_FALSE(PcSamples(sink_->Take()).empty());
  // Sampling was disabled all the same: the next scope enables it afresh.
  const Console reopen = Open();
  EXPECT_FALSE(reopen.Has("Already enabled"));
  EXPECT_TRUE(reopen.Has(">>> STARTED (Scope Begin) <<<"));
  Close();
}

// The record and stall-slot blocks are made at the first outermost scope and
// reused, not made again, by every later one until shutdown.
TEST_F(ProfilingTest, BuffersAreMadeOnceAndReleasedAtShutdown) {
  Subscribe();
  StartSession();
  Load(TestModule());
  EXPECT_EQ(profiler_->PcSampling().BufferBytes(), 0u);
  EXPECT_EQ(profiler_->PcSampling().BufferAddress(), nullptr);
  Open();
  Launch("kovra_test_kernel");
  Close();
  ASSERT_FALSE(PcSamples(sink_->Take()).empty());
  const std::size_t bytes = profiler_->PcSampling().BufferBytes();
  const void* address = profiler_->PcSampling().BufferAddress();
  EXPECT_GE(bytes, PcSamplingBuffers::kRecords * sizeof(CUpti_PCSamplingPCData));
  ASSERT_NE(address, nullptr);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Open();
    Launch("kovra_test_kernel");
    Close();
    // Re-armed records take the next fetch's samples in full.
    ExpectLocatedSamples(PcSamples(sink_->Take()), StallNames(profiler_->Context()));
    EXPECT_EQ(profiler_->PcSampling().BufferBytes(), bytes);
    EXPECT_EQ(profiler_->PcSampling().BufferAddress(), address);
  }
  profiler_->FreeBuffers();
  EXPECT_EQ(profiler_->PcSampling().BufferBytes(), 0u);
  EXPECT_EQ(profiler_->PcSampling().BufferAddress(), nullptr);
}

std::uint64_t PcSamplingLosses() {
  return CurrentLosses()[static_cast<std::size_t>(LossSource::kPcSampling)];
}

// Samples CUPTI reports as dropped are lost records of PC sampling: counted
// after every fetch of a collection, each fetch's drops once.
TEST_F(ProfilingTest, DroppedSamplesOfEveryFetchAreCountedAsLosses) {
  Subscribe();
  StartSession();
  Load(TestModule());

  const std::uint64_t before_clean = PcSamplingLosses();
  Open();
  Launch("kovra_test_kernel");
  Close();
  EXPECT_FALSE(PcSamples(sink_->Take()).empty());
  EXPECT_EQ(PcSamplingLosses(), before_clean);

  // A collection of two fetches whose first reports 37 drops (counted once,
  // not once per fetch), then a collection whose fetch reports 1000.
  const std::uint64_t before = PcSamplingLosses();
  Open();
  for (int i = 0; i < kLaunchesOverOneFetch; ++i) Launch("kovra_test_kernel");
  sim::InjectDroppedPcSamples(37);
  const Console close = Close();
  EXPECT_TRUE(close.Has(" PC records (more remaining).\n"));
  EXPECT_EQ(PcSamplingLosses() - before, 37u);
  EXPECT_FALSE(PcSamples(sink_->Take()).empty());
  Open();
  Launch("kovra_test_kernel");
  sim::InjectDroppedPcSamples(1000);
  Close();
  EXPECT_EQ(PcSamplingLosses() - before, 1037u);
  EXPECT_FALSE(PcSamples(sink_->Take()).empty());
}

// Two kernels in different files, launched in turn: the collection writes one
// "sourceFile is" line per located sample, in the order of the samples, and
// with the debug switch on each comes right after its "start getting source
// correlation" line, as when every line was written on its own.
TEST_F(ProfilingTest, SourceFileLinesKeepTheirBytesAndOrder) {
  Subscribe();
  StartSession();
  Load(TestModule("kovra_test_kernel", 24, "kernels/test_kernel.cu"));
  Load(TestModule("other_kernel", 12, "kernels/other.cu"));
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug on" : "debug off");
    SetDebugOutput(debug);
    Open();
    Launch("kovra_test_kernel");
    Launch("other_kernel");
    Launch("kovra_test_kernel");
    const Console close = Close();
    const auto samples = PcSamples(sink_->Take());
    std::string expected;
    std::set<std::string> files;
    for (const auto& s : samples) {
      ASSERT_FALSE(s.source_file.empty());
      files.insert(s.source_file);
      if (debug) expected += "[KOVRA] start getting source correlation\n";
      expected += "sourceFile is " + s.source_file + "\n";
    }
    EXPECT_EQ(files.size(), 2u);
    if (debug) {
      const std::string collected = "[KOVRA] [PC Sampling] Collected 60 PC records.\n";
      EXPECT_NE(close.out.find(collected + expected), std::string::npos) << close.out;
    } else {
      EXPECT_EQ(close.out, expected);
    }
  }
}

}  // namespace
}  // namespace kovra::testing
