#include "runtime/wall_clock.h"

#include "platform/clock.h"

namespace kovra {

std::int64_t WallClockNs() noexcept { return SystemTime100ns() * 100; }

}  // namespace kovra
