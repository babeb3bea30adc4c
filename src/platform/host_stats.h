#pragma once

#include <cstdint>
#include <optional>

#include "platform/cpu_times.h"
#include "platform/memory.h"

namespace kovra {

// Processor times and memory figures behind one interface, so that the host
// metrics arithmetic can be tested with readings a test chooses.
class IHostStats {
 public:
  virtual ~IHostStats() = default;
  virtual std::optional<CpuTimes> ReadCpuTimes() noexcept = 0;
  virtual std::optional<PhysicalMemory> ReadPhysicalMemory() noexcept = 0;
  // How often the system brings the processor times up to date, in
  // nanoseconds: a reading taken sooner than this after another finds the same
  // figures, so a caller may reuse the earlier one. 0: no such period is known.
  virtual std::int64_t UpdatePeriodNs() const noexcept = 0;
};

// Reads the real system; lives for the whole process. Safe to use from any
// number of threads at once.
IHostStats& SystemHostStats() noexcept;

}  // namespace kovra
