#pragma once

#include <cstdint>
#include <optional>

namespace kovra {

// Physical memory of the machine in bytes. `available_bytes` is what the system
// can hand out without swapping.
struct PhysicalMemory {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// Empty when the system refuses the query.
std::optional<PhysicalMemory> ReadPhysicalMemory() noexcept;

}  // namespace kovra
