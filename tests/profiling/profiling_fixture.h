// A profiler wired to the simulated platform the way the monitor backend wires
// it: a CUPTI subscriber whose module resource callbacks feed the cubin store,
// and a sink that keeps every sample. Console output is captured per step.
#pragma once

#include <cupti.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kovra_sim/control.h"
#include "logging/console.h"
#include "profiling/profiler.h"

namespace kovra::testing {

// A sample with its texts owned.
struct StoredSample {
  std::uint32_t device_id = 0;
  std::int64_t ts_ns = 0;
  std::uint32_t corr_id = 0;
  std::uint32_t sample_count = 0;
  std::uint32_t stall_reason = 0;
  std::string reason_name;
  std::string function_name;
  std::string source_file;
  std::uint32_t source_line = 0;
  std::string metric_name;
  std::uint64_t metric_value = 0;
  std::uint32_t pc_offset = 0;
};

class RecordingSink final : public IProfileSampleSink {
 public:
  void Push(const ProfileSample& s) noexcept override {
    if (on_push_) std::exchange(on_push_, nullptr)();
    std::lock_guard lock(mutex_);
    samples_.push_back(StoredSample{s.device_id, s.ts_ns, s.corr_id, s.sample_count,
                                    s.stall_reason, std::string(s.reason_name),
                                    std::string(s.function_name), std::string(s.source_file),
                                    s.source_line, std::string(s.metric_name), s.metric_value,
                                    s.pc_offset});
  }
  // Runs once, at the next push (to inject a fault in the middle of a collection).
  void OnNextPush(std::function<void()> fn) { on_push_ = std::move(fn); }
  // Samples pushed so far, taken out of the sink.
  std::vector<StoredSample> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(samples_, {});
  }

 private:
  std::function<void()> on_push_;
  std::mutex mutex_;
  std::vector<StoredSample> samples_;
};

inline std::vector<StoredSample> PcSamples(const std::vector<StoredSample>& all) {
  std::vector<StoredSample> out;
  for (const auto& s : all) {
    if (s.sample_count > 0) out.push_back(s);
  }
  return out;
}

inline std::vector<StoredSample> SassSamples(const std::vector<StoredSample>& all) {
  std::vector<StoredSample> out;
  for (const auto& s : all) {
    if (!s.metric_name.empty()) out.push_back(s);
  }
  return out;
}

// Console output of one step.
struct Console {
  std::string out;
  std::string err;
  bool Has(const std::string& text) const {
    return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
  }
  std::size_t Count(const std::string& text) const {
    std::size_t n = 0;
    for (const std::string* s : {&out, &err}) {
      for (auto pos = s->find(text); pos != std::string::npos; pos = s->find(text, pos + 1)) ++n;
    }
    return n;
  }
};

template <typename Fn>
Console Capture(Fn&& fn) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  fn();
  Console console;
  console.out = ::testing::internal::GetCapturedStdout();
  console.err = ::testing::internal::GetCapturedStderr();
  return console;
}

// A kernel of known shape: instruction i of `name` sits at pc offset 16 * i
// and on line 40 + i / 4 of its file.
// The instructions of TestModule's kernel unless a test asks for another count.
inline constexpr std::uint32_t kTestModuleInstructions = 24;

inline sim::ModuleDesc TestModule(const std::string& name = "kovra_test_kernel",
                                  std::uint32_t instructions = kTestModuleInstructions,
                                  const std::string& file = "kernels/test_kernel.cu",
                                  bool line_info = true) {
  sim::ModuleDesc module;
  sim::FunctionDesc function;
  function.name = name;
  function.instruction_count = instructions;
  function.source_file = file;
  function.source_dir = "/work/src";
  function.first_line = 40;
  module.functions.push_back(function);
  module.line_info = line_info;
  return module;
}

class ProfilingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset(7);
    SetDebugOutput(true);
    sink_ = std::make_unique<RecordingSink>();
    profiler_ = std::make_unique<Profiler>(*sink_, 5000);
  }

  void TearDown() override {
    Unsubscribe();
    if (profiler_) profiler_->FreeBuffers();
    profiler_.reset();
    SetDebugOutput(false);
    sim::Reset();
  }

  // Module loads from here on reach the cubin store.
  void Subscribe() {
    ASSERT_EQ(cuptiSubscribe(&subscriber_, &ForwardResource, profiler_.get()), CUPTI_SUCCESS);
    ASSERT_EQ(cuptiEnableDomain(1, subscriber_, CUPTI_CB_DOMAIN_RESOURCE), CUPTI_SUCCESS);
  }
  void Unsubscribe() {
    if (subscriber_ != nullptr) cuptiUnsubscribe(subscriber_);
    subscriber_ = nullptr;
  }

  // Start of a session with profiling on: context and SASS set-up, interface.
  Console StartSession() {
    return Capture([&] {
      profiler_->PrepareAtStart();
      profiler_->ChoosePcSamplingInterface();
    });
  }

  CUfunction Load(const sim::ModuleDesc& desc) {
    CUmodule module = nullptr;
    EXPECT_EQ(sim::LoadModule(desc, &module), CUDA_SUCCESS);
    return sim::FindFunction(desc.functions.front().name);
  }

  // Long enough (1 ms at the default period) for every instruction to draw
  // samples.
  void Launch(const std::string& kernel, unsigned blocks = 4,
              std::uint64_t duration_ns = 1'000'000) {
    sim::LaunchDesc launch;
    launch.kernel = kernel;
    launch.grid = {blocks, 1, 1};
    launch.block = {128, 1, 1};
    launch.duration_ns = duration_ns;
    ASSERT_EQ(sim::LaunchKernel(launch), 0);
  }

  Console Open() {
    return Capture([&] { profiler_->OnScopeStart(); });
  }
  // Closes a scope and waits for the profiling thread to write what the
  // close handed over, so the console lines of both are in the capture.
  Console Close() {
    return Capture([&] {
      profiler_->OnScopeStop();
      profiler_->WaitForCollections();
    });
  }

  static void CUPTIAPI ForwardResource(void* userdata, CUpti_CallbackDomain domain,
                                       CUpti_CallbackId id, const void* data) {
    if (domain == CUPTI_CB_DOMAIN_RESOURCE) {
      static_cast<Profiler*>(userdata)->OnResourceCallback(id, data);
    }
  }

  std::unique_ptr<RecordingSink> sink_;
  std::unique_ptr<Profiler> profiler_;
  CUpti_SubscriberHandle subscriber_ = nullptr;
};

}  // namespace kovra::testing
