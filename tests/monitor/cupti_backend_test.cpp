// The backend on the simulated platform: launches, copies and sets go through
// the real entry points, and the records that reach the event ring are checked.
// The legacy launch calls are deprecated, and still tested.
#define CUDA_ENABLE_DEPRECATED 1

#include "monitor/cupti_backend.h"

#include <cuda.h>
#include <cupti.h>
#include <cuda_runtime_api.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "logging/losses.h"
#include "monitor/activity_buffers.h"
#include "monitor/monitor_fixture.h"
#include "monitor/scope_stack.h"
#include "platform/clock.h"
#include "profiling/call_stack.h"

namespace kovra::monitor {
namespace {

using testing::CaptureConsole;
using testing::CountOf;
using testing::DrainRing;
using testing::WalkAndDrain;
using testing::DebugOptions;
using testing::Options;

std::int64_t WallNs() { return SystemTime100ns() * 100; }

// Opens scope names on the calling thread's stack for the life of the object.
struct Scopes {
  explicit Scopes(std::vector<std::string> names) : count(names.size()) {
    for (const auto& n : names) ScopeStack::Current().Push(n);
  }
  ~Scopes() {
    for (std::size_t i = 0; i < count; ++i) ScopeStack::Current().Pop();
  }
  std::size_t count;
};

class BackendTest : public testing::SimTest {
 protected:
  void StartBackend(const MonitorOptions& options) {
    backend_.Initialize(options);
    ASSERT_TRUE(backend_.initialized());
    backend_.Start();
  }
  // Stop flushes every buffer; the walk turns them into records.
  std::vector<ActivityRecord> StopAndDrain() {
    backend_.Stop();
    return WalkAndDrain(backend_);
  }
  void TearDown() override {
    backend_.Shutdown();
    testing::SimTest::TearDown();
  }

  CuptiBackend backend_;
};

class KernelApiTest : public BackendTest, public ::testing::WithParamInterface<sim::Api> {};

TEST_P(KernelApiTest, KernelCarriesApiTimesScopeAndDetails) {
  StartBackend(Options());
  sim::LaunchDesc launch;
  launch.kernel = "saxpy";
  launch.grid = {4, 2, 1};
  launch.block = {256, 1, 1};
  launch.dynamic_shared_bytes = 1024;
  launch.registers = 32;
  launch.duration_ns = 123456;
  launch.api = GetParam();
  const std::int64_t before = WallNs();
  {
    Scopes scopes({"train", "step"});
    ASSERT_EQ(sim::LaunchKernel(launch), 0);
  }
  const std::int64_t after = WallNs();
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), 1u);
  const ActivityRecord& k = records[0];
  EXPECT_EQ(k.kind, RecordKind::Kernel);
  EXPECT_STREQ(k.name, "saxpy");
  EXPECT_STREQ(k.user_scope, "train|step|saxpy");
  EXPECT_EQ(k.scope_depth, 2);
  EXPECT_GE(k.api_start_ns, before);
  EXPECT_GE(k.api_exit_ns, k.api_start_ns);
  EXPECT_LE(k.api_exit_ns, after);
  EXPECT_EQ(k.duration_ns, 123456);
  EXPECT_GT(k.start_ns, before - 1'000'000'000);
  EXPECT_LT(k.start_ns, after + 1'000'000'000);
  EXPECT_EQ(k.stack_hash, 0u);
  ASSERT_TRUE(k.has_details);
  EXPECT_EQ(k.grid_x, 4);
  EXPECT_EQ(k.grid_y, 2);
  EXPECT_EQ(k.grid_z, 1);
  EXPECT_EQ(k.block_x, 256);
  EXPECT_EQ(k.dyn_shared_bytes, 1024);
  EXPECT_EQ(k.num_regs, 32);
  EXPECT_GT(k.warp_occupancy, 0.0f);
  EXPECT_NE(std::string(k.limiting_resource), "");
  EXPECT_EQ(backend_.PendingCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Apis, KernelApiTest, ::testing::Values(sim::Api::kRuntime, sim::Api::kDriver),
                         [](const auto& param_info) { return param_info.param == sim::Api::kRuntime ? "Runtime" : "Driver"; });

// The runtime is asked with the runtime's handle, the driver with the
// CUfunction: each API refuses the other's, so a driver launch asked through
// the runtime would lose its figures.
TEST_F(BackendTest, RuntimeAndDriverLaunchesOfOneKernelGetTheSameOccupancy) {
  StartBackend(Options());
  sim::LaunchDesc launch;
  launch.kernel = "gemm";
  launch.grid = {8, 1, 1};
  launch.block = {192, 1, 1};
  launch.dynamic_shared_bytes = 20000;
  launch.registers = 64;
  launch.api = sim::Api::kRuntime;
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  launch.api = sim::Api::kDriver;
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  // The same shape again through each: answered from the cache.
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  launch.api = sim::Api::kRuntime;
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), 4u);
  int expected = 0;
  ASSERT_EQ(cuOccupancyMaxActiveBlocksPerMultiprocessor(&expected, sim::FindFunction("gemm"), 192, 20000),
            CUDA_SUCCESS);
  ASSERT_GT(expected, 0);
  for (const ActivityRecord& k : records) {
    ASSERT_TRUE(k.has_details);
    EXPECT_EQ(k.max_active_blocks, expected);
    EXPECT_FLOAT_EQ(k.occupancy, records[0].occupancy);
    EXPECT_GT(k.occupancy, 0.0f);
    EXPECT_FLOAT_EQ(k.smem_occupancy, records[0].smem_occupancy);
  }
}

// Every launch family: runtime and driver, per-thread-stream, cooperative,
// extended, and the <<<>>> entry, whose parameters the headers do not
// describe. Each runtime form launches through a driver form with the same
// correlation id; the record keeps the runtime call's entry (the injected
// delay runs between the two entries) and gets the launch configuration from
// whichever call shows it.
struct FamilyCase {
  const char* what;
  sim::LaunchEntry entry;
  sim::Api api;
  const char* entry_point;  // the outermost call, as the user wrote it
  sim::Dim3 grid = {3, 2, 1};
};

class LaunchFamilyTest : public BackendTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(LaunchFamilyTest, KernelHasDetailsAndTheOutermostCallsEntry) {
  const FamilyCase& c = GetParam();
  StartBackend(Options());
  sim::LaunchDesc launch;
  launch.kernel = "family_kernel";
  launch.grid = c.grid;
  launch.block = {96, 2, 1};
  launch.dynamic_shared_bytes = 4096;
  launch.api = c.api;
  launch.entry = c.entry;
  // Long enough that a loaded machine (sanitizer builds beside other builds)
  // does not stretch the moment before the call by as much.
  constexpr int kDelayMs = 150;
  sim::InjectDelay(c.entry_point, kDelayMs);
  const std::int64_t before = WallNs();
  {
    Scopes scopes({"step"});
    ASSERT_EQ(sim::LaunchKernel(launch), 0) << c.what;
  }
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), 1u) << c.what;
  const ActivityRecord& k = records[0];
  EXPECT_STREQ(k.user_scope, "step|family_kernel");
  // Entered before the delay, left after it.
  EXPECT_LT(k.api_start_ns - before, std::int64_t{kDelayMs} * 1'000'000);
  EXPECT_GE(k.api_exit_ns - k.api_start_ns, std::int64_t{kDelayMs} * 1'000'000);
  ASSERT_TRUE(k.has_details) << c.what;
  EXPECT_EQ(k.grid_x, static_cast<std::int32_t>(c.grid.x));
  EXPECT_EQ(k.grid_y, static_cast<std::int32_t>(c.grid.y));
  EXPECT_EQ(k.grid_z, 1);
  EXPECT_EQ(k.block_x, 96);
  EXPECT_EQ(k.block_y, 2);
  EXPECT_EQ(k.dyn_shared_bytes, 4096);
  int expected = 0;
  ASSERT_EQ(cuOccupancyMaxActiveBlocksPerMultiprocessor(&expected, sim::FindFunction("family_kernel"), 192, 4096),
            CUDA_SUCCESS);
  EXPECT_EQ(k.max_active_blocks, expected);
  EXPECT_GT(k.occupancy, 0.0f);
  EXPECT_EQ(backend_.PendingCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Families, LaunchFamilyTest,
    ::testing::Values(
        FamilyCase{"cudaLaunchKernel", sim::LaunchEntry::kDefault, sim::Api::kRuntime, "cudaLaunchKernel"},
        FamilyCase{"cudaLaunchKernel_ptsz", sim::LaunchEntry::kRuntimeKernelPtsz, sim::Api::kRuntime,
                   "cudaLaunchKernel_ptsz"},
        FamilyCase{"cudaLaunchCooperativeKernel", sim::LaunchEntry::kRuntimeCooperative, sim::Api::kRuntime,
                   "cudaLaunchCooperativeKernel"},
        FamilyCase{"cudaLaunchCooperativeKernel_ptsz", sim::LaunchEntry::kRuntimeCooperativePtsz, sim::Api::kRuntime,
                   "cudaLaunchCooperativeKernel_ptsz"},
        FamilyCase{"cudaLaunchKernelExC", sim::LaunchEntry::kRuntimeExC, sim::Api::kRuntime, "cudaLaunchKernelExC"},
        FamilyCase{"cudaLaunchKernelExC_ptsz", sim::LaunchEntry::kRuntimeExCPtsz, sim::Api::kRuntime,
                   "cudaLaunchKernelExC_ptsz"},
        FamilyCase{"__cudaLaunchKernel", sim::LaunchEntry::kRuntimeStub, sim::Api::kRuntime, "__cudaLaunchKernel"},
        FamilyCase{"__cudaLaunchKernel_ptsz", sim::LaunchEntry::kRuntimeStubPtsz, sim::Api::kRuntime,
                   "__cudaLaunchKernel_ptsz"},
        FamilyCase{"cuLaunchKernel", sim::LaunchEntry::kDefault, sim::Api::kDriver, "cuLaunchKernel"},
        FamilyCase{"cuLaunchKernel_ptsz", sim::LaunchEntry::kDriverKernelPtsz, sim::Api::kDriver,
                   "cuLaunchKernel_ptsz"},
        FamilyCase{"cuLaunchCooperativeKernel", sim::LaunchEntry::kDriverCooperative, sim::Api::kDriver,
                   "cuLaunchCooperativeKernel"},
        FamilyCase{"cuLaunchCooperativeKernel_ptsz", sim::LaunchEntry::kDriverCooperativePtsz, sim::Api::kDriver,
                   "cuLaunchCooperativeKernel_ptsz"},
        FamilyCase{"cuLaunchKernelEx", sim::LaunchEntry::kDriverEx, sim::Api::kDriver, "cuLaunchKernelEx"},
        FamilyCase{"cuLaunchKernelEx_ptsz", sim::LaunchEntry::kDriverExPtsz, sim::Api::kDriver,
                   "cuLaunchKernelEx_ptsz"},
        // The shape comes from cuFuncSetBlockShape and cuFuncSetSharedSize.
        FamilyCase{"cuLaunch", sim::LaunchEntry::kDriverLegacy, sim::Api::kDriver, "cuLaunch", {1, 1, 1}},
        FamilyCase{"cuLaunchGrid", sim::LaunchEntry::kDriverLegacyGrid, sim::Api::kDriver, "cuLaunchGrid"},
        FamilyCase{"cuLaunchGridAsync", sim::LaunchEntry::kDriverLegacyGridAsync, sim::Api::kDriver,
                   "cuLaunchGridAsync"}),
    [](const auto& param_info) {
      std::string name = param_info.param.what;
      for (char& ch : name) {
        if (ch == '_') ch = 'X';
      }
      return name;
    });

// A launch of any other form invalidates the shape the legacy calls set: a
// later legacy launch that sets only the block shape runs with no dynamic
// shared memory, and its occupancy must not use the stale size.
TEST_F(BackendTest, LegacyShapeIsForgottenAfterAnotherLaunchForm) {
  StartBackend(Options());
  sim::LaunchDesc first;
  first.kernel = "legacy_kernel";
  ASSERT_EQ(sim::LaunchKernel(first), 0);
  CUfunction f = sim::FindFunction("legacy_kernel");
  ASSERT_NE(f, nullptr);
  constexpr unsigned kStaleShared = 40 * 1024;
  ASSERT_EQ(cuFuncSetBlockShape(f, 64, 1, 1), CUDA_SUCCESS);
  ASSERT_EQ(cuFuncSetSharedSize(f, kStaleShared), CUDA_SUCCESS);
  ASSERT_EQ(cuLaunchKernel(f, 1, 1, 1, 64, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuFuncSetBlockShape(f, 32, 1, 1), CUDA_SUCCESS);
  ASSERT_EQ(cuLaunchGrid(f, 2, 1), CUDA_SUCCESS);
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), 3u);
  const ActivityRecord& legacy = records[2];
  ASSERT_TRUE(legacy.has_details);
  EXPECT_EQ(legacy.block_x, 32);
  EXPECT_EQ(legacy.grid_x, 2);
  EXPECT_EQ(legacy.dyn_shared_bytes, 0);
  int expected = 0;
  int stale = 0;
  ASSERT_EQ(cuOccupancyMaxActiveBlocksPerMultiprocessor(&expected, f, 32, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuOccupancyMaxActiveBlocksPerMultiprocessor(&stale, f, 32, kStaleShared), CUDA_SUCCESS);
  ASSERT_NE(expected, stale) << "the stale size must change the answer for this test to show anything";
  EXPECT_EQ(legacy.max_active_blocks, expected);
}

// One cooperative launch on two devices: both kernels carry the call's
// correlation id, API times, scope and details, and the call's entry is gone
// once the second record took it.
TEST_F(BackendTest, MultiDeviceCooperativeLaunchGivesEveryDeviceTheCall) {
  sim::DeviceConfig device;
  sim::ConfigureDevices({device, device});
  StartBackend(Options());
  CUDA_LAUNCH_PARAMS list[2] = {};
  for (int d = 0; d < 2; ++d) {
    ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
    sim::ModuleDesc module;
    sim::FunctionDesc function;
    function.name = "allreduce";
    module.functions.push_back(function);
    CUmodule loaded = nullptr;
    ASSERT_EQ(sim::LoadModule(module, &loaded), CUDA_SUCCESS);
    ASSERT_EQ(cuModuleGetFunction(&list[d].function, loaded, "allreduce"), CUDA_SUCCESS);
    list[d].gridDimX = 8;
    list[d].gridDimY = list[d].gridDimZ = 1;
    list[d].blockDimX = 128;
    list[d].blockDimY = list[d].blockDimZ = 1;
    list[d].sharedMemBytes = 512;
    list[d].hStream = sim::CreateStream();
  }
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  const std::int64_t before = WallNs();
  {
    Scopes scopes({"sync"});
    ASSERT_EQ(cuLaunchCooperativeKernelMultiDevice(list, 2, 0), CUDA_SUCCESS);
  }
  const std::int64_t after = WallNs();
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), 2u);
  std::uint32_t devices = 0;
  for (const ActivityRecord& k : records) {
    SCOPED_TRACE(k.device_id);
    devices |= 1u << k.device_id;
    EXPECT_EQ(k.corr_id, records[0].corr_id);
    EXPECT_STREQ(k.user_scope, "sync|allreduce");
    EXPECT_GE(k.api_start_ns, before);
    EXPECT_LE(k.api_exit_ns, after);
    ASSERT_TRUE(k.has_details);
    EXPECT_EQ(k.grid_x, 8);
    EXPECT_EQ(k.block_x, 128);
    EXPECT_GT(k.max_active_blocks, 0);
  }
  EXPECT_EQ(devices, 0b11u);
  EXPECT_EQ(backend_.PendingCount(), 0u);
}

// A graph captured from one stream and launched twice, once through each
// API: every kernel of a launch carries that launch's correlation id, API
// times, scope path and stack, and the graph's and its node's ids. The
// launches captured into the graph ran nothing and are no loss.
TEST_F(BackendTest, CapturedGraphOfThreeKernelsLaunchedTwiceInsideAScope) {
  StartBackend(Options(/*details=*/true, /*stack=*/true));
  const std::vector<std::string> names = {"embed", "attn", "mlp"};
  sim::ModuleDesc module;
  for (const std::string& name : names) {
    sim::FunctionDesc function;
    function.name = name;
    module.functions.push_back(function);
  }
  CUmodule loaded = nullptr;
  ASSERT_EQ(sim::LoadModule(module, &loaded), CUDA_SUCCESS);
  const LossCounts losses_before = CurrentLosses();
  CUstream stream = sim::CreateStream();
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
  for (const std::string& name : names) {
    sim::LaunchDesc launch;
    launch.kernel = name;
    launch.stream = stream;
    ASSERT_EQ(sim::LaunchKernel(launch), 0);
  }
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);

  std::int64_t t[3] = {};
  {
    Scopes scopes({"infer"});
    t[0] = WallNs();
    ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    t[1] = WallNs();
    ASSERT_EQ(cuGraphLaunch(exec, stream), CUDA_SUCCESS);
    t[2] = WallNs();
  }
  ASSERT_EQ(sim::Synchronize(stream), 0);
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), 6u);
  const char* calls[2] = {"infer|cudaGraphLaunch", "infer|cuGraphLaunch"};
  for (std::size_t launch = 0; launch < 2; ++launch) {
    const ActivityRecord& first = records[launch * 3];
    EXPECT_NE(first.graph_id, 0u);
    EXPECT_NE(first.stack_hash, 0u);
    for (std::size_t i = 0; i < 3; ++i) {
      const ActivityRecord& k = records[launch * 3 + i];
      SCOPED_TRACE(k.name);
      EXPECT_STREQ(k.name, names[i].c_str());
      EXPECT_EQ(k.corr_id, first.corr_id);
      EXPECT_STREQ(k.user_scope, calls[launch]);
      EXPECT_EQ(k.scope_depth, 1);
      EXPECT_GE(k.api_start_ns, t[launch]);
      EXPECT_LE(k.api_exit_ns, t[launch + 1]);
      EXPECT_GE(k.api_exit_ns, k.api_start_ns);
      EXPECT_EQ(k.api_start_ns, first.api_start_ns);
      EXPECT_EQ(k.stack_hash, first.stack_hash);
      EXPECT_EQ(k.graph_id, records[0].graph_id);
      // The same node runs in both launches; each node once per launch.
      EXPECT_EQ(k.graph_node_id, records[i].graph_node_id);
      if (i > 0) {
        EXPECT_NE(k.graph_node_id, records[launch * 3 + i - 1].graph_node_id);
      }
    }
  }
  EXPECT_NE(records[0].corr_id, records[3].corr_id);
  // Both launches come from this function, and stacks end where the CUDA
  // libraries begin: one call site, one stack, captured for each launch.
  EXPECT_NE(records[0].stack_hash, 0u);
  EXPECT_EQ(records[0].stack_hash, records[3].stack_hash);

  // Once expired, neither the graph launches' entries nor the captured
  // launches' ones count as lost.
  backend_.SetPendingExpiryNs(1);
  // Longer than a step of the coarse clock expiry reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  backend_.Start();
  sim::LaunchDesc later;
  later.kernel = "embed";
  ASSERT_EQ(sim::LaunchKernel(later), 0);
  EXPECT_EQ(backend_.PendingCount(), 1u);
  EXPECT_EQ(CurrentLosses(), losses_before);
}

// Capture is per stream. While one stream captures (begun on another thread:
// a capture belongs to its stream, not to a thread), a launch into it goes
// into the graph and never has a record of its own, which loses nothing; a
// launch into another stream runs, and when its record never comes it is
// lost. Each launch API shows its stream its own way: the <<<>>> entry only
// through the driver launch it makes.
struct CaptureCase {
  const char* name;
  sim::Api api;
  sim::LaunchEntry entry;
};

void PrintTo(const CaptureCase& c, std::ostream* out) { *out << c.name; }

class StreamCaptureTest : public BackendTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(StreamCaptureTest, OnlyLaunchesIntoTheCapturingStreamExpireWithoutLoss) {
  StartBackend(Options());
  CUstream capturing = sim::CreateStream();
  CUstream beside = sim::CreateStream();
  const LossCounts before = CurrentLosses();
  std::thread([capturing] {
    EXPECT_EQ(cudaStreamBeginCapture(capturing, cudaStreamCaptureModeRelaxed), cudaSuccess);
  }).join();
  sim::LaunchDesc captured;
  captured.kernel = "captured";
  captured.stream = capturing;
  captured.api = GetParam().api;
  captured.entry = GetParam().entry;
  ASSERT_EQ(sim::LaunchKernel(captured), 0);
  sim::LaunchDesc dropped = captured;
  dropped.kernel = "dropped";
  dropped.stream = beside;
  sim::DropActivityRecords(1);
  ASSERT_EQ(sim::LaunchKernel(dropped), 0);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(capturing, &graph), cudaSuccess);
  EXPECT_TRUE(StopAndDrain().empty());
  ASSERT_EQ(backend_.PendingCount(), 2u);

  backend_.SetPendingExpiryNs(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  backend_.Start();
  ASSERT_EQ(sim::LaunchKernel(sim::LaunchDesc{}), 0);  // its API entry expires the two
  EXPECT_EQ(backend_.PendingCount(), 1u);
  const auto pending = static_cast<std::size_t>(LossSource::kPending);
  EXPECT_EQ(CurrentLosses()[pending] - before[pending], 1u);
}

INSTANTIATE_TEST_SUITE_P(
    LaunchApis, StreamCaptureTest,
    ::testing::Values(CaptureCase{"cudaLaunchKernel", sim::Api::kRuntime, sim::LaunchEntry::kDefault},
                      CaptureCase{"cuLaunchKernel", sim::Api::kDriver, sim::LaunchEntry::kDefault},
                      CaptureCase{"stub", sim::Api::kRuntime, sim::LaunchEntry::kRuntimeStub},
                      CaptureCase{"cudaLaunchKernelExC", sim::Api::kRuntime, sim::LaunchEntry::kRuntimeExC},
                      CaptureCase{"cuLaunchKernelEx", sim::Api::kDriver, sim::LaunchEntry::kDriverEx},
                      CaptureCase{"cuLaunchCooperativeKernel", sim::Api::kDriver,
                                  sim::LaunchEntry::kDriverCooperative}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A kernel outside any graph keeps both ids at 0, so its line has neither.
TEST_F(BackendTest, OrdinaryKernelHasNoGraphIds) {
  StartBackend(Options());
  ASSERT_EQ(sim::LaunchKernel(sim::LaunchDesc{}), 0);
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].graph_id, 0u);
  EXPECT_EQ(records[0].graph_node_id, 0u);
}

TEST_F(BackendTest, KernelWithoutScopeOrDetails) {
  StartBackend(Options(/*details=*/false));
  sim::LaunchDesc launch;
  launch.kernel = "k";
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].user_scope, "global|k");
  EXPECT_EQ(records[0].scope_depth, 0);
  EXPECT_FALSE(records[0].has_details);
  EXPECT_EQ(records[0].grid_x, 0);
  EXPECT_GT(records[0].api_start_ns, 0);
}

TEST_F(BackendTest, StackTraceIsInternedOncePerCallSite) {
  StartBackend(Options(true, /*stack=*/true));
  sim::LaunchDesc launch;
  launch.kernel = "k";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sim::LaunchKernel(launch), 0);
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), 3u);
  ASSERT_NE(records[0].stack_hash, 0u);
  EXPECT_EQ(records[1].stack_hash, records[0].stack_hash);
  const std::string text = CallStackRegistry::Instance().Lookup(records[0].stack_hash);
  EXPECT_NE(text, "unknown");
  // The caller's frames survive; the monitor's (this test's too, as it lives
  // in the monitor's namespace) are cleaned away, and the stack ends before
  // the simulated platform's first frame.
  EXPECT_EQ(text.rfind("main|", 0), 0u) << text;
  EXPECT_NE(text.find("testing::internal::HandleExceptionsInMethodIfSupported<testing::Test, void>"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("kovra::sim::"), std::string::npos) << text;
  EXPECT_EQ(text.find("kovra::monitor::"), std::string::npos) << text;
}

struct CopyCase {
  const char* label;
  sim::CopyDesc desc;
  std::uint32_t copy_kind;
  std::uint32_t src_kind;
  std::uint32_t dst_kind;
};

class CopyTest : public BackendTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyTest, CopyRecordCarriesKindsAndScope) {
  sim::DeviceConfig device;
  sim::ConfigureDevices({device, device});
  StartBackend(Options());
  {
    Scopes scopes({"io"});
    ASSERT_EQ(sim::Memcpy(GetParam().desc), 0);
  }
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), 1u);
  const ActivityRecord& c = records[0];
  EXPECT_EQ(c.kind, RecordKind::Memcpy);
  EXPECT_STREQ(c.name, "memcpy");
  EXPECT_EQ(c.bytes, GetParam().desc.bytes);
  EXPECT_EQ(c.copy_kind, GetParam().copy_kind);
  EXPECT_EQ(c.src_kind, GetParam().src_kind);
  EXPECT_EQ(c.dst_kind, GetParam().dst_kind);
  EXPECT_EQ(std::string(c.user_scope).rfind("io|", 0), 0u) << c.user_scope;
  EXPECT_EQ(c.scope_depth, 1);
  EXPECT_GT(c.api_start_ns, 0);
  EXPECT_GE(c.api_exit_ns, c.api_start_ns);
  EXPECT_EQ(backend_.PendingCount(), 0u);
}

sim::CopyDesc Copy(sim::CopyKind kind, sim::Api api = sim::Api::kRuntime, bool async = false) {
  sim::CopyDesc d;
  d.kind = kind;
  d.bytes = 8192;
  d.api = api;
  d.async = async;
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CopyTest,
    ::testing::Values(CopyCase{"HtoD", Copy(sim::CopyKind::kHtoD), 1, 1, 3},
                      CopyCase{"DtoH", Copy(sim::CopyKind::kDtoH), 2, 3, 1},
                      CopyCase{"DtoD", Copy(sim::CopyKind::kDtoD), 8, 3, 3},
                      CopyCase{"PtoP", Copy(sim::CopyKind::kPtoP), 10, 3, 3},
                      CopyCase{"DriverAsyncHtoD", Copy(sim::CopyKind::kHtoD, sim::Api::kDriver, true), 1, 1, 3},
                      // Array copies: cuMemcpyHtoA_v2 is one of the ids a
                      // hand-kept list once missed.
                      CopyCase{"DriverHtoA", Copy(sim::CopyKind::kHtoA, sim::Api::kDriver), 3, 1, 4},
                      CopyCase{"DriverAtoH", Copy(sim::CopyKind::kAtoH, sim::Api::kDriver), 4, 4, 1},
                      CopyCase{"DriverDtoA", Copy(sim::CopyKind::kDtoA, sim::Api::kDriver), 7, 3, 4}),
    [](const auto& param_info) { return param_info.param.label; });

TEST_F(BackendTest, MemsetRecordCarriesBytes) {
  StartBackend(Options());
  sim::SetDesc set;
  set.bytes = 4096;
  ASSERT_EQ(sim::Memset(set), 0);
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, RecordKind::Memset);
  EXPECT_STREQ(records[0].name, "memset");
  EXPECT_EQ(records[0].bytes, 4096u);
  EXPECT_EQ(records[0].copy_kind, 0u);
  EXPECT_EQ(std::string(records[0].user_scope).rfind("global|", 0), 0u);
}

TEST_F(BackendTest, RecordWithoutApiSideIsStillWritten) {
  // Activity recorded while the backend ignores API callbacks (before Start).
  backend_.Initialize(Options());
  ASSERT_EQ(cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), CUPTI_SUCCESS);
  sim::LaunchDesc launch;
  launch.kernel = "early";
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  backend_.Start();
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].name, "early");
  EXPECT_EQ(records[0].api_start_ns, 0);
  EXPECT_EQ(records[0].api_exit_ns, 0);
  EXPECT_STREQ(records[0].user_scope, "");
  EXPECT_FALSE(records[0].has_details);
  EXPECT_EQ(backend_.PendingCount(), 0u);
}

TEST_F(BackendTest, CallbacksAfterStopAreIgnored) {
  StartBackend(Options());
  sim::LaunchDesc launch;
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  backend_.Stop();
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  EXPECT_EQ(WalkAndDrain(backend_).size(), 1u) << "the launch before Stop is flushed by Stop itself";
  EXPECT_EQ(backend_.PendingCount(), 0u);
}

// A callback still running on another thread when the session ends: the
// backend may be destroyed once Shutdown returns, so it returns only after the
// callback is done. The callback is dispatched directly, so that only the
// backend's own count of running callbacks can hold Shutdown back.
TEST_F(BackendTest, ShutdownWaitsForACallbackStillRunning) {
  struct Blocking final : ICuptiHandler {
    bool IsHandled(std::uint32_t domain, std::uint32_t id) const override {
      return domain == CUPTI_CB_DOMAIN_RUNTIME_API && id == CUPTI_RUNTIME_TRACE_CBID_cudaGetDevice_v3020;
    }
    void HandleCallback(std::uint32_t, std::uint32_t, const void*) override {
      entered.store(true);
      while (!release.load()) std::this_thread::yield();
      finished.store(true);
    }
    const char* GetName() const override { return "Blocking"; }
    std::vector<std::uint32_t> GetDomains() const override { return {}; }
    std::vector<CallbackId> GetCallbacks() const override { return {}; }
    std::vector<std::uint32_t> GetActivityKinds() const override { return {}; }
    bool HandleActivity(const void*, const ClockMap&) override { return false; }
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
  };
  StartBackend(Options());
  auto blocking = std::make_shared<Blocking>();
  backend_.RegisterHandler(blocking);
  std::thread caller([this] {
    CUpti_CallbackData data{};
    data.callbackSite = CUPTI_API_ENTER;
    data.correlationId = 77;
    data.functionName = "cudaGetDevice";
    DispatchCallback(&backend_, CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaGetDevice_v3020, &data);
  });
  while (!blocking->entered.load()) std::this_thread::yield();
  std::atomic<bool> finished_before_return{false};
  std::thread ender([&] {
    backend_.Shutdown();
    finished_before_return.store(blocking->finished.load());
  });
  // Time for Shutdown to get as far as it would without waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  blocking->release.store(true);
  ender.join();
  caller.join();
  EXPECT_TRUE(finished_before_return.load()) << "Shutdown returned while a callback still ran";
}

TEST_F(BackendTest, FailedLaunchLeavesNoPendingEntry) {
  StartBackend(Options());
  sim::InjectResult("cudaLaunchKernel", cudaErrorInvalidConfiguration);
  sim::LaunchDesc launch;
  EXPECT_EQ(sim::LaunchKernel(launch), cudaErrorInvalidConfiguration);
  EXPECT_EQ(backend_.PendingCount(), 0u);
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  EXPECT_EQ(StopAndDrain().size(), 1u);
}

TEST_F(BackendTest, SamplingGateKeepsOneKernelPerWindowAndErasesSkipped) {
  StartBackend(Options(true, false, /*rate_ms=*/100));
  sim::LaunchDesc launch;
  // Back to back on one stream: starts at 0, 50 and 120 ms. The kernels are
  // long, so a loaded machine's pauses between the launches do not move them.
  for (std::uint64_t ms : {50u, 70u, 10u}) {
    launch.duration_ns = ms * 1'000'000;
    ASSERT_EQ(sim::LaunchKernel(launch), 0);
  }
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].duration_ns, 50'000'000);
  EXPECT_EQ(records[1].duration_ns, 10'000'000);
  EXPECT_EQ(backend_.PendingCount(), 0u) << "the skipped kernel's entry is erased";
}

TEST_F(BackendTest, PendingEntriesWithoutActivityExpire) {
  StartBackend(Options());
  backend_.SetPendingExpiryNs(300'000'000);
  // No kernel records are produced: the launches' entries are never taken.
  cuptiActivityDisable(CUPTI_ACTIVITY_KIND_KERNEL);
  cuptiActivityDisable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  sim::LaunchDesc launch;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(sim::LaunchKernel(launch), 0);
  EXPECT_EQ(backend_.PendingCount(), 50u);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  EXPECT_EQ(backend_.PendingCount(), 1u);
}

// An entry whose wall-clock time lies an hour back, as after the clock was set
// forward, is not taken for an old one: expiry follows the steady clock.
TEST_F(BackendTest, PendingExpiryIgnoresWallClockJumps) {
  backend_.SetPendingExpiryNs(300'000'000);
  LaunchMetadata before_jump;
  before_jump.api_start_ns = WallNs() - 3'600'000'000'000;
  backend_.RecordApiEntry(1, before_jump, true);
  LaunchMetadata after_jump;
  after_jump.api_start_ns = WallNs();
  backend_.RecordApiEntry(2, after_jump, true);
  EXPECT_EQ(backend_.PendingCount(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  backend_.RecordApiEntry(3, after_jump, true);
  EXPECT_EQ(backend_.PendingCount(), 1u);  // both older than the expiry by the steady clock
}

TEST_F(BackendTest, DriverEntryWithoutDetailsKeepsRuntimeDetails) {
  LaunchMetadata rich;
  rich.has_details = true;
  rich.grid_x = 7;
  LaunchMetadata plain;
  CopyText(plain.user_scope, "global|cuLaunch");
  const auto console = CaptureConsole([&] {
    backend_.RecordApiEntry(42, rich, true);
    backend_.RecordApiEntry(42, plain, true);
  });
  EXPECT_NE(console.out.find("[KOVRA] [DEBUG-CALLBACK] Skipping overwrite of rich metadata for CorrID 42 by "
                             "Driver API.\n"),
            std::string::npos)
      << console.out;
  int grid = 0;
  EXPECT_TRUE(backend_.TakePending(42, [&](const LaunchMetadata& e) { grid = e.grid_x; }));
  EXPECT_EQ(grid, 7);
  // Transfers always overwrite.
  backend_.RecordApiEntry(43, rich, false);
  backend_.RecordApiEntry(43, plain, false);
  EXPECT_TRUE(backend_.TakePending(43, [&](const LaunchMetadata& e) { EXPECT_FALSE(e.has_details); }));
}

TEST_F(BackendTest, ExitWithoutEntryChangesNothing) {
  backend_.RecordApiExit(99, 5, false);
  EXPECT_EQ(backend_.PendingCount(), 0u);
}

// "t<thread>_<depth>", built by appending: GCC 12 at -O3 takes
// "literal" + std::string for an overlapping copy (-Wrestrict).
std::string ScopeName(int t, int d) {
  std::string name = "t";
  name += std::to_string(t);
  name += '_';
  name += std::to_string(d);
  return name;
}

TEST_F(BackendTest, FourThreadsKeepTheirOwnScopes) {
  StartBackend(Options());
  constexpr int kThreads = 4;
  constexpr int kLaunches = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::vector<std::string> names;
      for (int d = 0; d <= t; ++d) names.push_back(ScopeName(t, d));
      Scopes scopes(names);
      sim::LaunchDesc launch;
      launch.kernel = "k" + std::to_string(t);
      for (int i = 0; i < kLaunches; ++i) sim::LaunchKernel(launch);
    });
  }
  for (auto& th : threads) th.join();
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), std::size_t{kThreads * kLaunches});
  std::vector<int> per_thread(kThreads, 0);
  for (const auto& r : records) {
    const int t = r.name[1] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    std::string expected;
    for (int d = 0; d <= t; ++d) {
      expected += ScopeName(t, d);
      expected += '|';
    }
    expected += r.name;
    EXPECT_EQ(r.user_scope, expected);
    EXPECT_EQ(r.scope_depth, t + 1);
    ++per_thread[static_cast<std::size_t>(t)];
  }
  for (int n : per_thread) EXPECT_EQ(n, kLaunches);
}

TEST_F(BackendTest, BurstLargerThanTheRingLosesNothing) {
  StartBackend(Options(false));
  const LossCounts losses_before = CurrentLosses();
  sim::LaunchDesc launch;
  // More kernels than the ring holds, all delivered in the buffers of one flush.
  const std::size_t launches = 3 * EventRing::kCapacity;
  for (std::size_t i = 0; i < launches; ++i) ASSERT_EQ(sim::LaunchKernel(launch), 0);
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), launches);
  for (std::size_t i = 1; i < records.size(); ++i) EXPECT_GT(records[i].corr_id, records[i - 1].corr_id);
  EXPECT_EQ(CurrentLosses(), losses_before);
}

TEST_F(BackendTest, OccupancyQueryFailureKeepsBreakdown) {
  StartBackend(Options());
  // Refused for the runtime launch and for the driver launch inside it.
  sim::InjectResult("cudaOccupancyMaxActiveBlocksPerMultiprocessor", cudaErrorInvalidValue, -1);
  sim::LaunchDesc launch;
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  sim::ClearInjections();
  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].has_details);
  EXPECT_EQ(records[0].occupancy, 0.0f);
  EXPECT_EQ(records[0].max_active_blocks, 0);
  EXPECT_GT(records[0].warp_occupancy, 0.0f);
  EXPECT_NE(std::string(records[0].limiting_resource), "");
}

// A function the occupancy query refuses costs one query per session, not one
// per launch: the refusal is kept for its context, function and shape until
// something changes what the query would answer, here each call that sets
// the function's attributes, cache configuration or legacy launch shape.
struct AttributeChange {
  const char* what;
  int (*apply)(CUfunction f, const void* stub);  // 0 on success
};

class RefusedOccupancyTest : public BackendTest,
                             public ::testing::WithParamInterface<std::tuple<sim::Api, AttributeChange>> {};

TEST_P(RefusedOccupancyTest, IsAskedOncePerSessionUntilTheFunctionChanges) {
  const auto& [api, change] = GetParam();
  const bool runtime = api == sim::Api::kRuntime;
  const char* query = runtime ? "cudaOccupancyMaxActiveBlocksPerMultiprocessor"
                              : "cuOccupancyMaxActiveBlocksPerMultiprocessor";
  const auto queries = [runtime] {
    return runtime ? sim::ApiCallCount(CUPTI_CB_DOMAIN_RUNTIME_API,
                                       CUPTI_RUNTIME_TRACE_CBID_cudaOccupancyMaxActiveBlocksPerMultiprocessor_v6050)
                   : sim::ApiCallCount(CUPTI_CB_DOMAIN_DRIVER_API,
                                       CUPTI_DRIVER_TRACE_CBID_cuOccupancyMaxActiveBlocksPerMultiprocessor);
  };
  sim::FunctionDesc function;
  function.name = "refused_kernel";
  CUmodule module = nullptr;
  ASSERT_EQ(sim::LoadModule({{function}, true}, &module), CUDA_SUCCESS);
  CUfunction f = sim::FindFunction("refused_kernel");
  ASSERT_NE(f, nullptr);
  StartBackend(Options());
  sim::LaunchDesc launch;
  launch.function = f;
  launch.grid = {4, 1, 1};
  launch.block = {128, 1, 1};
  launch.api = api;

  sim::InjectResult(query, runtime ? int{cudaErrorInvalidValue} : int{CUDA_ERROR_INVALID_VALUE}, -1);
  const std::uint64_t before = queries();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sim::LaunchKernel(launch), 0);
  EXPECT_EQ(queries() - before, 1u);
  // The query would answer now, but nothing about the function changed.
  sim::ClearInjections();
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  EXPECT_EQ(queries() - before, 1u);

  ASSERT_EQ(change.apply(f, sim::HostFunction(f)), 0) << change.what;
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  EXPECT_EQ(queries() - before, 2u) << change.what;

  const auto records = StopAndDrain();
  ASSERT_EQ(records.size(), 5u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ActivityRecord& k = records[i];
    // Refused or answered, each line has what the launch knows.
    ASSERT_TRUE(k.has_details) << i;
    EXPECT_EQ(k.grid_x, 4) << i;
    EXPECT_EQ(k.block_x, 128) << i;
    EXPECT_GT(k.warp_occupancy, 0.0f) << i;
    EXPECT_EQ(k.max_active_blocks == 0, i < 4) << i << ": " << k.max_active_blocks;
  }
  int expected = 0;
  ASSERT_EQ(cuOccupancyMaxActiveBlocksPerMultiprocessor(&expected, f, 128, 0), CUDA_SUCCESS);
  EXPECT_EQ(records[4].max_active_blocks, expected);
  EXPECT_GT(records[4].occupancy, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RefusedOccupancyTest,
    ::testing::Combine(
        ::testing::Values(sim::Api::kRuntime, sim::Api::kDriver),
        ::testing::Values(
            AttributeChange{"cudaFuncSetAttribute",
                            [](CUfunction, const void* stub) {
                              return int{cudaFuncSetAttribute(stub, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                                              8192)};
                            }},
            AttributeChange{"cuFuncSetAttribute",
                            [](CUfunction f, const void*) {
                              return int{cuFuncSetAttribute(f, CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT,
                                                            50)};
                            }},
            AttributeChange{"cudaFuncSetCacheConfig",
                            [](CUfunction, const void* stub) {
                              return int{cudaFuncSetCacheConfig(stub, cudaFuncCachePreferShared)};
                            }},
            AttributeChange{"cuFuncSetCacheConfig",
                            [](CUfunction f, const void*) {
                              return int{cuFuncSetCacheConfig(f, CU_FUNC_CACHE_PREFER_L1)};
                            }},
            AttributeChange{"cuFuncSetBlockShape",
                            [](CUfunction f, const void*) { return int{cuFuncSetBlockShape(f, 64, 1, 1)}; }})),
    [](const auto& param_info) {
      return std::string(std::get<0>(param_info.param) == sim::Api::kRuntime ? "Runtime" : "Driver") +
             std::get<1>(param_info.param).what;
    });

// --- set-up faults -----------------------------------------------------------

TEST_F(BackendTest, RefusedSubscriptionIsReportedAndLeavesBackendInert) {
  sim::InjectResult("cuptiSubscribe", CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED);
  const auto console = CaptureConsole([&] {
    backend_.Initialize(DebugOptions());
    backend_.Start();
    backend_.Stop();
    backend_.Shutdown();
  });
  EXPECT_FALSE(backend_.initialized());
  EXPECT_EQ(console.err,
            "[KOVRA Monitor] [KOVRA Monitor] ERROR: Failed to subscribe to CUPTI\n"
            "[KOVRA Monitor] This may indicate:\n"
            "  - CUPTI library not found or incompatible\n"
            "  - Insufficient permissions\n"
            "  - CUDA driver issues\n");
  EXPECT_EQ(console.out, "[KOVRA] Subscribing to CUPTI...\n");
}

TEST_F(BackendTest, SecondSubscriberIsRefused) {
  CUpti_SubscriberHandle other = nullptr;
  ASSERT_EQ(cuptiSubscribe(&other, [](void*, CUpti_CallbackDomain, CUpti_CallbackId, const void*) {}, nullptr),
            CUPTI_SUCCESS);
  const auto console = CaptureConsole([&] { backend_.Initialize(DebugOptions()); });
  EXPECT_FALSE(backend_.initialized());
  EXPECT_NE(console.err.find("Failed to subscribe to CUPTI"), std::string::npos);
  cuptiUnsubscribe(other);
}

TEST_F(BackendTest, UnregisteredActivityCallbacksPrintTwoLines) {
  sim::InjectResult("cuptiActivityRegisterCallbacks", CUPTI_ERROR_INVALID_PARAMETER);
  const auto console = CaptureConsole([&] {
    backend_.Initialize(DebugOptions());
    backend_.Start();
  });
  EXPECT_FALSE(backend_.initialized());
  const char* text = nullptr;
  cuptiGetResultString(CUPTI_ERROR_INVALID_PARAMETER, &text);
  EXPECT_EQ(console.err, std::string("[KOVRA-ERROR] FATAL: Failed to register activity callbacks.\n") +
                             "[KOVRA-ERROR] Error: " + text + " (Code " +
                             std::to_string(CUPTI_ERROR_INVALID_PARAMETER) + ")\n");
  EXPECT_EQ(console.out.find("Backend started"), std::string::npos);
}

class RefusedSetupTest : public BackendTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedSetupTest, OneLineAndTheRestStillWorks) {
  // The first call of the entry point is refused; later ones succeed.
  sim::InjectResult(GetParam(), CUPTI_ERROR_NOT_SUPPORTED);
  const auto console = CaptureConsole([&] { StartBackend(DebugOptions()); });
  const char* text = nullptr;
  cuptiGetResultString(CUPTI_ERROR_NOT_SUPPORTED, &text);
  EXPECT_EQ(CountOf(console.err, std::string("[KOVRA Monitor] ") + text + "\n"), 1) << console.err;
  EXPECT_NE(console.out.find("[KOVRA] Backend started. Mode bitmask: 1\n"), std::string::npos);
  sim::SetDesc set;
  ASSERT_EQ(sim::Memset(set), 0);
  EXPECT_FALSE(StopAndDrain().empty());
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, RefusedSetupTest,
                         ::testing::Values("cuptiEnableDomain", "cuptiEnableCallback", "cuptiActivityEnable"));

// --- buffers -----------------------------------------------------------------

TEST_F(BackendTest, EmptyBufferIsFreedUnread) {
  StartBackend(Options());
  // An injected walk error would show if the walk ran.
  sim::InjectResult("cuptiActivityGetNextRecord", CUPTI_ERROR_INVALID_KIND);
  const auto console = CaptureConsole([] {
    uint8_t* buffer = nullptr;
    size_t size = 0;
    size_t max = 0;
    BufferRequested(&buffer, &size, &max);
    ASSERT_EQ(size, kActivityBufferBytes);
    BufferCompleted(nullptr, 0, buffer, size, 0);
  });
  EXPECT_EQ(console.err, "");
  CUpti_Activity* record = nullptr;
  uint8_t dummy[8] = {};
  EXPECT_EQ(cuptiActivityGetNextRecord(dummy, sizeof dummy, &record), CUPTI_ERROR_INVALID_KIND)
      << "the walk must not have consumed the injected result";
}

TEST_F(BackendTest, WalkErrorIsReportedAndSessionGoesOn) {
  StartBackend(Options());
  sim::LaunchDesc launch;
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  sim::InjectResult("cuptiActivityGetNextRecord", CUPTI_ERROR_INVALID_KIND);
  const auto console = CaptureConsole([&] {
    backend_.Stop();
    WalkAndDrain(backend_);
  });
  EXPECT_NE(console.err.find("[CUPTI] Error parsing buffer: " + std::to_string(CUPTI_ERROR_INVALID_KIND) + "\n"),
            std::string::npos)
      << console.err;
  backend_.Start();
  ASSERT_EQ(sim::LaunchKernel(launch), 0);
  EXPECT_EQ(StopAndDrain().size(), 1u);
}

TEST_F(BackendTest, WalkErrorMidBufferKeepsRecordsBeforeIt) {
  StartBackend(Options());
  // Two memset records, then a record of a kind the walker cannot size.
  auto* buffer = static_cast<uint8_t*>(std::malloc(kActivityBufferBytes));
  std::size_t offset = 0;
  for (std::uint32_t corr : {11u, 12u}) {
    CUpti_ActivityMemset4 set{};
    set.kind = CUPTI_ACTIVITY_KIND_MEMSET;
    set.correlationId = corr;
    set.bytes = 64;
    set.start = 1000;
    set.end = 1500;
    std::memcpy(buffer + offset, &set, sizeof set);
    offset += sizeof set;
  }
  const std::uint32_t bad_kind = 77;
  std::memcpy(buffer + offset, &bad_kind, sizeof bad_kind);
  offset += 64;
  std::vector<ActivityRecord> records;
  const LossCounts before = CurrentLosses();
  const auto console = CaptureConsole([&] {
    BufferCompleted(nullptr, 0, buffer, kActivityBufferBytes, offset);
    records = WalkAndDrain(backend_);
  });
  EXPECT_EQ(console.err, "[CUPTI] Error parsing buffer: " + std::to_string(CUPTI_ERROR_INVALID_KIND) + "\n");
  // Nothing past the unreadable record can be found: it counts once, for the
  // rest of the buffer.
  constexpr auto kBuffer = static_cast<std::size_t>(LossSource::kCuptiBuffer);
  EXPECT_EQ(CurrentLosses()[kBuffer] - before[kBuffer], 1u);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].corr_id, 11u);
  EXPECT_EQ(records[1].corr_id, 12u);
  EXPECT_EQ(records[1].duration_ns, 500);
  EXPECT_EQ(records[1].start_ns - records[0].start_ns, 0);
}

TEST_F(BackendTest, BufferAfterShutdownIsFreedWithALine) {
  StartBackend(Options());
  backend_.Stop();
  backend_.Shutdown();
  const auto console = CaptureConsole([] {
    auto* buffer = static_cast<uint8_t*>(std::malloc(kActivityBufferBytes));
    BufferCompleted(nullptr, 0, buffer, kActivityBufferBytes, 128);
  });
  EXPECT_EQ(console.err, "[CUPTI] BufferCompleted: No active backend!\n");
}

TEST_F(BackendTest, StartLineShowsModeAndScopeLines) {
  const auto console = CaptureConsole([&] {
    StartBackend(DebugOptions());
    backend_.OnScopeStart("a");
    backend_.OnScopeStop("a");
  });
  EXPECT_NE(console.out.find("[KOVRA] Backend started. Mode bitmask: 1\n"), std::string::npos);
  EXPECT_NE(console.out.find("[KOVRA] OnScopeStart\n[KOVRA] OnScopeStop\n"), std::string::npos);
  EXPECT_NE(console.out.find("[KOVRA] CUPTI subscription successful\n"), std::string::npos);
  EXPECT_NE(console.out.find("[KOVRA] Callbacks registered successfully.\n"), std::string::npos);
}

}  // namespace
}  // namespace kovra::monitor
