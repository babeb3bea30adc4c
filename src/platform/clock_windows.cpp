#include <windows.h>

#include "platform/clock.h"

namespace kovra {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// 100-ns units between 1601-01-01, where FILETIME counts from, and 1970-01-01.
constexpr std::int64_t kUnixEpochIn100ns = 116'444'736'000'000'000;

std::int64_t CounterFrequency() noexcept {
  // Fixed at boot; the query cannot fail on any supported Windows.
  static const std::int64_t frequency = [] {
    LARGE_INTEGER value{};
    ::QueryPerformanceFrequency(&value);
    return value.QuadPart > 0 ? static_cast<std::int64_t>(value.QuadPart) : std::int64_t{1};
  }();
  return frequency;
}

}  // namespace

std::int64_t SystemTime100ns() noexcept {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t since_1601 = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  return static_cast<std::int64_t>(since_1601) - kUnixEpochIn100ns;
}

std::int64_t SteadyNowNs() noexcept {
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  const std::int64_t frequency = CounterFrequency();
  const std::int64_t ticks = static_cast<std::int64_t>(counter.QuadPart);
  // Whole seconds and the rest apart, so that ticks * 1e9 cannot overflow.
  return ticks / frequency * kNsPerSecond + ticks % frequency * kNsPerSecond / frequency;
}

std::int64_t CoarseSteadyNowNs() noexcept {
  // The tick count: milliseconds, stepping with the system timer.
  return static_cast<std::int64_t>(::GetTickCount64()) * 1'000'000;
}

void SleepUntilSteadyNs(std::int64_t deadline_ns) noexcept {
  // Sleep takes whole milliseconds and may wake up to a timer tick late, never
  // early; rounding up keeps us from spinning before the deadline.
  for (;;) {
    const std::int64_t remaining = deadline_ns - SteadyNowNs();
    if (remaining <= 0) return;
    ::Sleep(static_cast<DWORD>((remaining + 999'999) / 1'000'000));
  }
}

}  // namespace kovra
