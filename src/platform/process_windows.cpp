#include <windows.h>

#include "platform/process.h"

namespace kovra {

std::uint32_t CurrentProcessId() noexcept { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

// Windows starts every process afresh from its executable; nothing is ever
// forked, so there is no child to prepare.
void RunInForkedChild(void (*)()) noexcept {}

bool ProcessWideBarrierAvailable() noexcept { return true; }

bool ProcessWideBarrier() noexcept {
  ::FlushProcessWriteBuffers();
  return true;
}

}  // namespace kovra
