#pragma once

#include <cstdint>

namespace kovra {

// Id of the current process as the operating system reports it.
std::uint32_t CurrentProcessId() noexcept;

}  // namespace kovra
