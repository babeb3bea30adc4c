#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra {

// One 32-bit value from the operating system's non-deterministic random source.
std::uint32_t RandomUInt32() noexcept;

// Fills `size` bytes at `out` from the same source. Where the system has no
// such source the bytes still differ between processes and calls, but are
// not cryptographically random.
void RandomBytes(void* out, std::size_t size) noexcept;

}  // namespace kovra
