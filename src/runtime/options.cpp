#include "runtime/options.h"

namespace kovra {

InitOptions& ActiveOptions() {
  static InitOptions active;
  return active;
}

std::string EffectiveAppName(const std::string& app_name) {
  return app_name.empty() ? std::string("kovra") : app_name;
}

std::string BaseLogPath(const InitOptions& options, const std::string& app_name, std::optional<std::int32_t> rank) {
  if (!options.log_path.empty()) return options.log_path;
  if (rank) return app_name + ".rank" + std::to_string(*rank) + ".log";
  return app_name + ".log";
}

LoggerOptions MakeLoggerOptions(const InitOptions& options, const std::string& app_name,
                                std::optional<std::int32_t> rank) {
  LoggerOptions logger;
  logger.base_path = BaseLogPath(options, app_name, rank);
  logger.system_rate_ms = options.system_sample_rate_ms;
  logger.max_files = options.max_log_files > 0 ? static_cast<std::uint32_t>(options.max_log_files) : 0;
  return logger;
}

MonitorOptions MakeMonitorOptions(const InitOptions& options) {
  MonitorOptions monitor;
  monitor.enable_kernel_details = options.enable_profiling || options.enable_kernel_details;
  monitor.enable_debug_output = options.enable_debug_output;
  monitor.enable_stack_trace = options.enable_stack_trace || options.python_stacks;
  monitor.enable_profiling = options.enable_profiling;
  monitor.kernel_sample_rate_ms = options.kernel_sample_rate_ms;
  monitor.pc_sampling_period = options.pc_sampling_period;
  monitor.track_memory = options.track_memory;
  return monitor;
}

}  // namespace kovra
