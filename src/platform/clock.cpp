#include "platform/clock.h"

namespace kovra {
namespace {

// The clock interface over the OS's clock functions (clock_<os>.cpp).
class RealClock final : public IClock {
 public:
  std::int64_t SystemTime100ns() const noexcept override { return kovra::SystemTime100ns(); }
  std::int64_t SteadyNowNs() const noexcept override { return kovra::SteadyNowNs(); }
  void SleepUntilSteadyNs(std::int64_t deadline_ns) const noexcept override {
    kovra::SleepUntilSteadyNs(deadline_ns);
  }
};

}  // namespace

const IClock& SystemClock() noexcept {
  // Never destroyed: threads still running while the process exits may read it.
  static const RealClock* const clock = new RealClock;
  return *clock;
}

}  // namespace kovra
