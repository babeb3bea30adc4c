#pragma once
// What the monitor reads of the session's options; the runtime derives it
// from what `init` received (MakeMonitorOptions).

#include <cstdint>

namespace kovra {

struct MonitorOptions {
  bool enable_kernel_details = false;
  bool enable_debug_output = false;
  bool enable_stack_trace = false;
  bool enable_profiling = false;
  std::int32_t kernel_sample_rate_ms = 0;
  // PC-sampling period asked for, in GPU cycles.
  std::int64_t pc_sampling_period = 5000;
  // Allocations and frees are recorded (memory_event lines).
  bool track_memory = false;
};

}  // namespace kovra
