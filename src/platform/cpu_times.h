#pragma once

#include <cstdint>
#include <optional>

namespace kovra {

// Processor time of all processors since start-up, in 100-nanosecond units.
// `kernel_100ns` counts idle time too, so busy = user + kernel - idle holds on
// every platform.
struct CpuTimes {
  std::uint64_t idle_100ns = 0;
  std::uint64_t kernel_100ns = 0;
  std::uint64_t user_100ns = 0;
};

// Empty when the system refuses the query.
std::optional<CpuTimes> ReadCpuTimes() noexcept;

}  // namespace kovra
