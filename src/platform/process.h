#pragma once

#include <cstdint>

namespace kovra {

// Id of the current process as the operating system reports it.
std::uint32_t CurrentProcessId() noexcept;

// Runs `handler` in the child of every later fork of this process, on the one
// thread the child has, before fork returns there. Several handlers run in the
// order they were registered. Where processes are not forked, never runs.
void RunInForkedChild(void (*handler)()) noexcept;

}  // namespace kovra
