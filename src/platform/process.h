#pragma once

#include <cstdint>

namespace kovra {

// Id of the current process as the operating system reports it.
std::uint32_t CurrentProcessId() noexcept;

// Runs `handler` in the child of every later fork of this process, on the one
// thread the child has, before fork returns there. Several handlers run in the
// order they were registered. Where processes are not forked, never runs.
void RunInForkedChild(void (*handler)()) noexcept;

// A memory barrier on every running thread of the process at once: when it
// returns, each store another thread made before it is visible to the caller.
// Lets a path that runs very often publish with plain stores, while the rare
// path that reads them pays for the ordering. False when the system has no
// such barrier; ProcessWideBarrierAvailable() says so beforehand (it prepares
// the barrier on its first call, which may cost a system call).
bool ProcessWideBarrierAvailable() noexcept;
bool ProcessWideBarrier() noexcept;

}  // namespace kovra
