#include <windows.h>

#include "platform/cpu_times.h"
#include "platform/host_stats.h"
#include "platform/memory.h"

namespace kovra {

namespace {

std::uint64_t FromFileTime(const FILETIME& time) noexcept {
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

}  // namespace

std::optional<CpuTimes> ReadCpuTimes() noexcept {
  // Kernel time as reported here already counts idle time.
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  return CpuTimes{FromFileTime(idle), FromFileTime(kernel), FromFileTime(user)};
}

std::optional<PhysicalMemory> ReadPhysicalMemory() noexcept {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (!::GlobalMemoryStatusEx(&status)) return std::nullopt;
  return PhysicalMemory{status.ullTotalPhys, status.ullAvailPhys};
}

namespace {

class SystemStats final : public IHostStats {
 public:
  std::optional<CpuTimes> ReadCpuTimes() noexcept override { return kovra::ReadCpuTimes(); }
  std::optional<PhysicalMemory> ReadPhysicalMemory() noexcept override {
    return kovra::ReadPhysicalMemory();
  }
  // The processor times move at each clock interrupt.
  std::int64_t UpdatePeriodNs() const noexcept override {
    static const std::int64_t period = [] {
      DWORD adjustment = 0, increment = 0;
      BOOL disabled = FALSE;
      if (!::GetSystemTimeAdjustment(&adjustment, &increment, &disabled) || increment == 0) {
        return std::int64_t{0};
      }
      return static_cast<std::int64_t>(increment) * 100;
    }();
    return period;
  }
};

}  // namespace

IHostStats& SystemHostStats() noexcept {
  // Never destroyed: threads still running while the process exits may read it.
  static SystemStats* const stats = new SystemStats;
  return *stats;
}

}  // namespace kovra
