#pragma once

#include <cstdint>

namespace kovra {

// One 32-bit value from the operating system's non-deterministic random source.
std::uint32_t RandomUInt32() noexcept;

}  // namespace kovra
