#pragma once
// Host processor load and physical memory for the records that describe the
// machine. Every fresh reading moves the load baseline, so a figure covers the
// time since the previous fresh reading by any caller.
//
// Scope records ask for a sample at every begin and end, far more often than
// the system updates its processor times (once per kernel clock tick). A
// sample asked for within one update period of the last fresh sample is that
// sample again: the system has nothing new to say, and the load baseline stays
// where the fresh reading put it.

#include <cstdint>
#include <mutex>
#include <optional>

#include "logging/host_sample.h"
#include "platform/clock.h"
#include "platform/host_stats.h"

namespace kovra {

class HostMetricsCollector {
 public:
  // Takes a first reading so that the next one measures from now.
  HostMetricsCollector();
  // Reads `stats` (and `clock`), which must outlive the collector; tests pass
  // their own.
  explicit HostMetricsCollector(IHostStats& stats, const IClock& clock = SystemClock());

  // Busy share of processor time since the previous reading, in percent;
  // 0.0 when the query fails (the baseline then stays) or no time elapsed.
  // Always a fresh reading.
  double CpuPercent();
  // Processor load and memory; the last fresh sample again when it was taken
  // less than stats.UpdatePeriodNs() ago by the clock.
  HostSample Sample();

 private:
  // Requires mutex_. Empty when the query fails.
  std::optional<double> ReadCpuPercentLocked();

  IHostStats& stats_;
  const IClock& clock_;
  // Readings may come from several threads at once; the baseline is read and
  // replaced as one step, and so is the reused sample.
  std::mutex mutex_;
  std::uint64_t prev_idle_ = 0;
  std::uint64_t prev_kernel_ = 0;
  std::uint64_t prev_user_ = 0;
  // The last fresh sample and when it was taken (steady clock); reused while
  // it is younger than one update period.
  bool have_sample_ = false;
  std::int64_t sample_ns_ = 0;
  HostSample sample_;
};

}  // namespace kovra
