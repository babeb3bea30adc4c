#include "collectors/host_metrics_collector.h"

namespace kovra {

HostMetricsCollector::HostMetricsCollector() : HostMetricsCollector(SystemHostStats()) {}

HostMetricsCollector::HostMetricsCollector(IHostStats& stats, const IClock& clock)
    : stats_(stats), clock_(clock) {
  (void)CpuPercent();
}

std::optional<double> HostMetricsCollector::ReadCpuPercentLocked() {
  const auto times = stats_.ReadCpuTimes();
  if (!times) return std::nullopt;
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

double HostMetricsCollector::CpuPercent() {
  std::lock_guard lock(mutex_);
  return ReadCpuPercentLocked().value_or(0.0);
}

HostSample HostMetricsCollector::Sample() {
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_.SteadyNowNs();
  if (have_sample_ && now - sample_ns_ < stats_.UpdatePeriodNs()) return sample_;
  HostSample sample;
  const std::optional<double> cpu = ReadCpuPercentLocked();
  sample.cpu_pct = cpu.value_or(0.0);
  if (const auto memory = stats_.ReadPhysicalMemory()) {
    sample.ram_used_mib = (memory->total_bytes - memory->available_bytes) >> 20;
    sample.ram_total_mib = memory->total_bytes >> 20;
  }
  // Only a sample whose processor reading succeeded is kept for reuse: after a
  // refused query the next sample asks again.
  if (cpu) {
    have_sample_ = true;
    sample_ns_ = now;
    sample_ = sample;
  }
  return sample;
}

}  // namespace kovra
