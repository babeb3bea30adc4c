#pragma once

#include <cstdint>

namespace kovra {

// Wall-clock nanoseconds since 1970-01-01 00:00:00 UTC. Taken from the system
// clock's 100 ns units, so every value is a multiple of 100.
std::int64_t WallClockNs() noexcept;

}  // namespace kovra
