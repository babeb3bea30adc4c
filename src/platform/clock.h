#pragma once

#include <cstdint>

namespace kovra {

// Wall-clock time in 100-nanosecond units since 1970-01-01 00:00:00 UTC, the
// resolution of the coarsest system clock we support; callers that want
// nanoseconds multiply by 100.
std::int64_t SystemTime100ns() noexcept;

// Monotonic clock in nanoseconds from an arbitrary origin; never goes back.
std::int64_t SteadyNowNs() noexcept;

// A monotonic clock in nanoseconds that is cheaper to read than SteadyNowNs
// and steps only every few milliseconds (a scheduler tick; up to about 16 ms
// on Windows); its origin is its own. For deadlines of seconds on paths that
// run on every CUDA call.
std::int64_t CoarseSteadyNowNs() noexcept;

// Sleeps until the monotonic clock reaches `deadline_ns` (returns at once when
// it is already past).
void SleepUntilSteadyNs(std::int64_t deadline_ns) noexcept;

// The same three readings behind an interface, for code whose schedule a test
// must drive (the periodic sampler).
class IClock {
 public:
  virtual ~IClock() = default;
  virtual std::int64_t SystemTime100ns() const noexcept = 0;
  virtual std::int64_t SteadyNowNs() const noexcept = 0;
  virtual void SleepUntilSteadyNs(std::int64_t deadline_ns) const noexcept = 0;
};

// The process's real clock; lives for the whole process.
const IClock& SystemClock() noexcept;

}  // namespace kovra
