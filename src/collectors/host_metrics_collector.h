#pragma once
// Host processor load and physical memory for the records that describe the
// machine. Every reading moves the load baseline, so a figure covers the time
// since the previous reading by any caller.

#include <cstdint>
#include <mutex>

#include "logging/host_sample.h"
#include "platform/host_stats.h"

namespace kovra {

class HostMetricsCollector {
 public:
  // Takes a first reading so that the next one measures from now.
  HostMetricsCollector();
  // Reads `stats`, which must outlive the collector (tests pass their own).
  explicit HostMetricsCollector(IHostStats& stats);

  // Busy share of processor time since the previous reading, in percent;
  // 0.0 when the query fails (the baseline then stays) or no time elapsed.
  double CpuPercent();
  HostSample Sample();

 private:
  IHostStats& stats_;
  // Readings may come from several threads at once; the baseline is read and
  // replaced as one step.
  std::mutex mutex_;
  std::uint64_t prev_idle_ = 0;
  std::uint64_t prev_kernel_ = 0;
  std::uint64_t prev_user_ = 0;
};

}  // namespace kovra
