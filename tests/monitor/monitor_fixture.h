#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra_sim/control.h"
#include "logging/console.h"
#include "monitor/cupti_backend.h"
#include "monitor/event_ring.h"
#include "runtime/options.h"

namespace kovra::monitor::testing {

// Everything the ring holds now, in order.
inline std::vector<ActivityRecord> DrainRing() {
  std::vector<ActivityRecord> records;
  ActivityRecord record;
  while (GlobalEventRing().TryPop(record)) records.push_back(record);
  return records;
}

// Walks the backend's completed buffers on this thread as the collector does
// (records the walk produces come straight to it) and returns every record,
// those other threads left in the ring last.
inline std::vector<ActivityRecord> WalkAndDrain(CuptiBackend& backend) {
  std::vector<ActivityRecord> records;
  const auto take = [](void* context, const ActivityRecord& record) {
    static_cast<std::vector<ActivityRecord>*>(context)->push_back(record);
  };
  {
    EventRing::ConsumerScope consumer(GlobalEventRing(), take, &records);
    backend.WalkCompletedBuffers();
  }
  for (ActivityRecord& record : DrainRing()) records.push_back(std::move(record));
  return records;
}

inline MonitorOptions Options(bool details = true, bool stack = false, std::int32_t rate_ms = 0) {
  MonitorOptions options;
  options.enable_kernel_details = details;
  // Console output is switched on by the tests that capture it.
  options.enable_debug_output = false;
  options.enable_stack_trace = stack;
  options.enable_profiling = false;
  options.kernel_sample_rate_ms = rate_ms;
  return options;
}

inline MonitorOptions DebugOptions() {
  MonitorOptions options = Options();
  options.enable_debug_output = true;
  return options;
}

// A fresh simulated platform and an empty ring for every test.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    DrainRing();
  }
  void TearDown() override {
    SetDebugOutput(false);
    sim::Reset();
    DrainRing();
  }
};

// Console output of a block: the writers go to the process's own streams.
struct Console {
  std::string out;
  std::string err;
};

// Debug output is on for the block and off again after it.
template <typename Fn>
Console CaptureConsole(Fn&& fn) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  SetDebugOutput(true);
  fn();
  SetDebugOutput(false);
  Console console;
  console.out = ::testing::internal::GetCapturedStdout();
  console.err = ::testing::internal::GetCapturedStderr();
  return console;
}

inline int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

}  // namespace kovra::monitor::testing
