#pragma once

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
};

// Reads the real system; lives for the whole process.
IHostStats& SystemHostStats() noexcept;

}  // namespace kovra
