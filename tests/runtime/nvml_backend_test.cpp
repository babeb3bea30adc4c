// The NVML telemetry backend on the simulated management library: devices
// matched to CUDA indices, figures filled, unsupported fields remembered, a
// lost device marked, the library initialised once per process, and the
// factory's answer when the library is missing or fails.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cuda_runtime_api.h>

#include "collectors/cuda_collector.h"
#include "kovra_sim/control.h"
#include "logging/console.h"
#include "logging/record_format.h"
#include "runtime/gpu_backend.h"
#include "runtime/options.h"

namespace kovra {
namespace {

constexpr char kNoNvml[] = "NVIDIA telemetry not available (KOVRA_ENABLE_NVIDIA=OFF or NVML not found).";

class NvmlBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset(5);
    sim::DeviceConfig a, b;
    a.name = "Sim A";
    b.name = "Sim B";
    b.total_global_mem = std::size_t{4} << 30;
    sim::ConfigureDevices({a, b});
    ActiveOptions().telemetry_rate_ms = 2;
    SetDebugOutput(false);
  }
  void TearDown() override {
    ActiveOptions() = InitOptions{};
    sim::Reset();
  }

  static std::shared_ptr<IGpuBackend> Start() {
    std::string reason;
    auto backend = CreateNvidiaBackend(reason);
    EXPECT_TRUE(backend) << reason;
    return backend;
  }

  // Snapshots until one satisfies `done` (the sampling thread runs on its
  // own schedule); the last one read when it never does.
  static std::vector<DeviceSample> WaitFor(IGpuBackend& backend,
                                           const std::function<bool(const std::vector<DeviceSample>&)>& done) {
    std::vector<DeviceSample> samples = backend.SampleDevices().samples();
    for (int i = 0; i < 5000 && !done(samples); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      samples = backend.SampleDevices().samples();
    }
    return samples;
  }

  // Waits until the thread has sampled device `device` `rounds` more times.
  static void WaitRounds(IGpuBackend& backend, int device, std::uint64_t rounds) {
    const std::uint64_t target = sim::NvmlCallCount("nvmlDeviceGetPowerUsage", device) + rounds;
    WaitFor(backend, [&](const auto&) { return sim::NvmlCallCount("nvmlDeviceGetPowerUsage", device) >= target; });
  }
};

TEST_F(NvmlBackendTest, FillsEveryFigureUnderTheCudaIndex) {
  auto backend = Start();
  ASSERT_TRUE(backend);
  const std::vector<CudaStaticDeviceInfo> cuda = nvidia::CudaCollector().Collect();
  std::vector<DeviceSample> samples = backend->SampleDevices().samples();
  ASSERT_EQ(samples.size(), 2u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const DeviceSample& s = samples[i];
    EXPECT_EQ(s.id, static_cast<std::int32_t>(i));
    EXPECT_EQ(s.uuid, cuda[i].uuid);
    EXPECT_EQ(s.name, i == 0 ? "Sim A" : "Sim B");
    EXPECT_EQ(s.vendor, "NVIDIA");
    EXPECT_EQ(s.pci_bus, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(s.total_mib, i == 0 ? 8192u : 4096u);
    EXPECT_EQ(s.used_mib + s.free_mib, s.total_mib);
    EXPECT_EQ(s.power_mw, sim::GetPowerModel(static_cast<int>(i)).idle_mw);
    EXPECT_GE(s.energy_mj, sim::GetPowerModel(static_cast<int>(i)).energy_start_mj);
    EXPECT_GT(s.temp_c, 0u);
    EXPECT_EQ(s.clk_sm, sim::GetPowerModel(static_cast<int>(i)).clk_sm_mhz);
    EXPECT_EQ(s.clk_gfx, s.clk_sm);
    EXPECT_EQ(s.clk_mem, sim::GetPowerModel(static_cast<int>(i)).clk_mem_mhz);
    EXPECT_FALSE(s.throttle_pwr);
    EXPECT_FALSE(s.lost);
  }
  // Memory used follows an allocation on device 1 only.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  void* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, 96 << 20), cudaSuccess);
  samples = WaitFor(*backend, [](const auto& s) { return s.size() == 2 && s[1].used_mib == 96; });
  EXPECT_EQ(samples[1].used_mib, 96u);
  EXPECT_EQ(samples[1].free_mib, 4096u - 96u);
  EXPECT_EQ(samples[0].used_mib, 0u);
  ASSERT_EQ(cudaFree(block), cudaSuccess);
}

TEST_F(NvmlBackendTest, UnsupportedFieldIsZeroAndNeverAskedAgain) {
  sim::SetNvmlUnsupported(0, "nvmlDeviceGetTotalEnergyConsumption");
  sim::SetNvmlUnsupported(1, "nvmlDeviceGetPcieThroughput");
  auto backend = Start();
  ASSERT_TRUE(backend);
  WaitRounds(*backend, 0, 5);
  const std::vector<DeviceSample> samples = backend->SampleDevices().samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].energy_mj, 0u);
  EXPECT_GT(samples[1].energy_mj, 0u);
  EXPECT_EQ(sim::NvmlCallCount("nvmlDeviceGetTotalEnergyConsumption", 0), 1u);
  EXPECT_EQ(sim::NvmlCallCount("nvmlDeviceGetPcieThroughput", 1), 2u) << "once per counter";
  EXPECT_GE(sim::NvmlCallCount("nvmlDeviceGetTotalEnergyConsumption", 1), 5u);
}

TEST_F(NvmlBackendTest, AFailedCallLeavesOneSampleWithoutTheFigure) {
  auto backend = Start();
  ASSERT_TRUE(backend);
  sim::InjectResult("nvmlDeviceGetPowerUsage", 999, -1);
  std::vector<DeviceSample> samples =
      WaitFor(*backend, [](const auto& s) { return s.size() == 2 && s[0].power_mw == 0; });
  EXPECT_EQ(samples[0].power_mw, 0u);
  EXPECT_GT(samples[0].energy_mj, 0u) << "the other figures are there";
  EXPECT_FALSE(samples[0].lost);
  sim::ClearInjections("nvmlDeviceGetPowerUsage");
  samples = WaitFor(*backend, [](const auto& s) { return s.size() == 2 && s[0].power_mw > 0; });
  EXPECT_GT(samples[0].power_mw, 0u) << "a failure is not taken for 'not supported'";
}

TEST_F(NvmlBackendTest, LostDeviceIsReportedOnceAndMarkedWhileTheOtherGoesOn) {
  auto backend = Start();
  ASSERT_TRUE(backend);
  ::testing::internal::CaptureStderr();
  sim::LoseNvmlDevice(1);
  std::vector<DeviceSample> samples = WaitFor(*backend, [](const auto& s) { return s.size() == 2 && s[1].lost; });
  WaitRounds(*backend, 0, 5);
  const std::string console = ::testing::internal::GetCapturedStderr();
  samples = backend->SampleDevices().samples();
  ASSERT_EQ(samples.size(), 2u);
  const DeviceSample& lost = samples[1];
  EXPECT_TRUE(lost.lost);
  EXPECT_EQ(lost.name, "Sim B");
  EXPECT_EQ(lost.id, 1);
  EXPECT_EQ(lost.total_mib + lost.power_mw + lost.energy_mj + lost.temp_c + lost.clk_sm, 0u);
  EXPECT_FALSE(samples[0].lost);
  EXPECT_GT(samples[0].power_mw, 0u);
  const std::string line = "[KOVRA-ERROR] GPU telemetry: device 1 (" + lost.uuid + ") is lost";
  const std::size_t first = console.find(line);
  EXPECT_NE(first, std::string::npos) << console;
  EXPECT_EQ(console.find(line, first + 1), std::string::npos) << "reported once: " << console;
  // A lost device is not asked again.
  const std::uint64_t calls = sim::NvmlCallCount("nvmlDeviceGetPowerUsage", 1);
  WaitRounds(*backend, 0, 3);
  EXPECT_EQ(sim::NvmlCallCount("nvmlDeviceGetPowerUsage", 1), calls);
}

// Scope lines copy the round's text, formatted once by the sampling thread.
// Readers on two threads take rounds while the thread replaces them every
// millisecond: each round's text is its own samples formatted, and a round
// held across later ones stays whole (it is freed by its last holder).
TEST_F(NvmlBackendTest, ReadersGetWholeRoundsWhileTheThreadReplacesThem) {
  ActiveOptions().telemetry_rate_ms = 1;
  auto backend = Start();
  ASSERT_TRUE(backend);
  auto read = [&backend](std::string& fault) {
    std::set<std::uint64_t> rounds;  // device 0's energy counter tells rounds apart
    DeviceSnapshot held = backend->SampleDevices();
    const std::string held_text(held.json());
    std::string expected;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; rounds.size() < 20 && fault.empty() && std::chrono::steady_clock::now() < give_up; ++i) {
      const DeviceSnapshot round = backend->SampleDevices();
      expected.clear();
      FormatDeviceArray(expected, round.samples());
      if (round.size() != 2 || round.json() != expected) fault = "a round's text is not its samples: " + expected;
      rounds.insert(round.samples()[0].energy_mj);
      if (i % 64 == 0) std::this_thread::yield();
    }
    if (rounds.size() < 20) fault += " only " + std::to_string(rounds.size()) + " rounds seen";
    if (held.json() != held_text) fault += " a held round changed";
  };
  std::string fault_a, fault_b;
  std::thread a(read, std::ref(fault_a));
  read(fault_b);
  a.join();
  EXPECT_EQ(fault_a, "");
  EXPECT_EQ(fault_b, "");
}

// A thread keeps the round it took last for its later lines while that round
// is still the latest; a backend's first round must not pass for the one a
// thread kept from an earlier backend. One round each (a minute's period):
// the first backend sees two devices, the second one.
TEST_F(NvmlBackendTest, ARoundKeptFromAnEarlierBackendIsNotTakenForTheNextOnes) {
  ActiveOptions().telemetry_rate_ms = 60000;
  auto first = Start();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->SampleDevices().size(), 2u);
  ASSERT_EQ(first->SampleDevices().size(), 2u);  // the kept round
  first.reset();
  sim::Reset(5);
  sim::DeviceConfig only;
  only.name = "Sim C";
  sim::ConfigureDevices({only});
  auto second = Start();
  ASSERT_TRUE(second);
  const DeviceSnapshot round = second->SampleDevices();
  ASSERT_EQ(round.size(), 1u);
  EXPECT_EQ(round.samples()[0].name, "Sim C");
}

TEST_F(NvmlBackendTest, LibraryIsInitialisedOncePerProcessAndShutDownWithTheLastBackend) {
  const sim::NvmlLifecycle before = sim::NvmlLifecycleCounts();
  ASSERT_EQ(before.references, 0);
  auto first = Start();
  auto second = Start();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(sim::NvmlLifecycleCounts().inits, before.inits + 1);
  first.reset();
  EXPECT_EQ(sim::NvmlLifecycleCounts().shutdowns, before.shutdowns);
  ASSERT_EQ(second->SampleDevices().size(), 2u);
  second.reset();
  const sim::NvmlLifecycle after = sim::NvmlLifecycleCounts();
  EXPECT_EQ(after.shutdowns, before.shutdowns + 1);
  EXPECT_EQ(after.references, 0);
  // A later session gets a library of its own again.
  auto third = Start();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->SampleDevices().size(), 2u);
  EXPECT_EQ(sim::NvmlLifecycleCounts().inits, before.inits + 2);
}

TEST_F(NvmlBackendTest, WithoutTheLibraryEveryKindYieldsNoBackendWithItsReason) {
  sim::SetNvmlPresent(false);
  const std::string amd = "AMD telemetry not available (KOVRA_ENABLE_AMD=OFF or ROCm not found).";
  const std::pair<BackendKind, std::string> cases[] = {
      {BackendKind::Auto, kNoNvml}, {BackendKind::Nvidia, kNoNvml}, {BackendKind::Amd, amd},
      {BackendKind::None, ""},      {static_cast<BackendKind>(7), kNoNvml},
  };
  for (const auto& [kind, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::string reason = "stale text from an earlier call";
    EXPECT_EQ(SelectGpuBackend(kind, reason), nullptr);
    EXPECT_EQ(reason, expected);
  }
  // With the library, the NVIDIA kinds have a backend.
  sim::SetNvmlPresent(true);
  for (BackendKind kind : {BackendKind::Auto, BackendKind::Nvidia, static_cast<BackendKind>(7)}) {
    std::string reason;
    EXPECT_NE(SelectGpuBackend(kind, reason), nullptr) << static_cast<int>(kind);
    EXPECT_EQ(reason, "");
  }
}

TEST_F(NvmlBackendTest, MissingOrFailingLibraryGivesTodaysReason) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"library missing", [] { sim::SetNvmlPresent(false); }},
      {"init fails", [] { sim::InjectResult("nvmlInit", 999, -1); }},
      {"no driver", [] { sim::SetDriverPresent(false); }},
  };
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name);
    sim::Reset(5);
    fault();
    std::string reason;
    EXPECT_FALSE(CreateNvidiaBackend(reason));
    EXPECT_EQ(reason, kNoNvml);
    EXPECT_FALSE(SelectGpuBackend(BackendKind::Nvidia, reason));
    EXPECT_EQ(reason, kNoNvml);
    EXPECT_EQ(sim::NvmlLifecycleCounts().references, 0);
  }
}

}  // namespace
}  // namespace kovra
