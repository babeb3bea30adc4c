#pragma once
// Session options: what `init` receives, the process-wide copy of the last
// ones given (the active options), and the two records derived from them for
// the logger and the CUPTI monitor.

#include <cstdint>
#include <optional>
#include <string>

#include "logging/logger_options.h"
#include "monitor/monitor_options.h"

namespace kovra {

enum class BackendKind : std::int32_t {
  Auto = 0,    // NVIDIA first, then AMD
  Nvidia = 1,
  Amd = 2,
  None = 3,    // no telemetry backend
};

struct InitOptions {
  std::string app_name = "kovra";
  std::string log_path;
  std::int32_t system_sample_rate_ms = 0;
  std::int32_t kernel_sample_rate_ms = 0;
  BackendKind backend = BackendKind::Auto;
  bool sampling_auto_start = false;
  bool enable_kernel_details = false;
  bool enable_debug_output = false;
  bool enable_profiling = true;
  bool enable_stack_trace = true;
  // Files kept per channel and session; past it the oldest file the session
  // wrote is deleted at rotation. 0: no bound.
  std::int32_t max_log_files = 0;
  // Launches from Python carry the Python frames of the launching thread as
  // their stack (with the native frames of the program's own extension
  // modules in place) instead of the native stack. Asks for stacks: it
  // turns stack capture on whatever `enable_stack_trace` says.
  bool python_stacks = false;
  // NVTX ranges of any domain become user scopes (see nvtx_capture.h).
  bool capture_nvtx = false;
  // Period of the GPU telemetry backend's own sampling thread; the device
  // figures of every record are its latest snapshot. Above 0.
  std::int32_t telemetry_rate_ms = 100;
  // PC-sampling period in GPU cycles; CUPTI samples at the power of two
  // nearest to it. Must lie in [kMinPcSamplingPeriod, kMaxPcSamplingPeriod].
  std::int64_t pc_sampling_period = 5000;
  // Every allocation and free of device, pinned and managed memory is a
  // memory_event line. Off: no allocation call is traced.
  bool track_memory = false;
};

// The periods CUPTI can sample at: 2^5 to 2^31 cycles.
inline constexpr std::int64_t kMinPcSamplingPeriod = std::int64_t{1} << 5;
inline constexpr std::int64_t kMaxPcSamplingPeriod = std::int64_t{1} << 31;
// True when `cycles` is a period `init` accepts.
constexpr bool IsValidPcSamplingPeriod(std::int64_t cycles) {
  return cycles >= kMinPcSamplingPeriod && cycles <= kMaxPcSamplingPeriod;
}

// The options of the most recent `Init`, defaults before the first one. Written
// only by `Init`; read by `SystemStart` and `Shutdown`. All three run under the
// Python interpreter's lock, which orders them.
InitOptions& ActiveOptions();

// "kovra" when the given name is empty.
std::string EffectiveAppName(const std::string& app_name);

// `log_path`, or the application name followed by ".log". Never empty. A
// process that is one rank of a distributed job gets ".rank<N>" before
// ".log", so ranks that share a folder never share files.
std::string BaseLogPath(const InitOptions& options, const std::string& app_name,
                        std::optional<std::int32_t> rank = std::nullopt);

LoggerOptions MakeLoggerOptions(const InitOptions& options, const std::string& app_name,
                                std::optional<std::int32_t> rank = std::nullopt);

// Profiling needs the launch details, so it forces them on.
MonitorOptions MakeMonitorOptions(const InitOptions& options);

}  // namespace kovra
