#include "collectors/host_metrics_collector.h"

namespace kovra {

HostMetricsCollector::HostMetricsCollector() : HostMetricsCollector(SystemHostStats()) {}

HostMetricsCollector::HostMetricsCollector(IHostStats& stats) : stats_(stats) {
  (void)CpuPercent();
}

double HostMetricsCollector::CpuPercent() {
  std::lock_guard lock(mutex_);
  const auto times = stats_.ReadCpuTimes();
  if (!times) return 0.0;
  // Kernel time includes idle time; unsigned arithmetic as the counters wrap.
  const std::uint64_t total = (times->user_100ns - prev_user_) + (times->kernel_100ns - prev_kernel_);
  double percent = 0.0;
  if (total != 0) {
    const std::uint64_t busy = total - (times->idle_100ns - prev_idle_);
    percent = static_cast<double>(busy) / static_cast<double>(total) * 100.0;
  }
  prev_idle_ = times->idle_100ns;
  prev_kernel_ = times->kernel_100ns;
  prev_user_ = times->user_100ns;
  return percent;
}

HostSample HostMetricsCollector::Sample() {
  HostSample sample;
  sample.cpu_pct = CpuPercent();
  if (const auto memory = stats_.ReadPhysicalMemory()) {
    sample.ram_used_mib = (memory->total_bytes - memory->available_bytes) >> 20;
    sample.ram_total_mib = memory->total_bytes >> 20;
  }
  return sample;
}

}  // namespace kovra
