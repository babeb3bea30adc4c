#include <windows.h>

#include "platform/process.h"

namespace kovra {

std::uint32_t CurrentProcessId() noexcept { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

// Windows starts every process afresh from its executable; nothing is ever
// forked, so there is no child to prepare.
void RunInForkedChild(void (*)()) noexcept {}

// FlushProcessWriteBuffers is such a barrier, but test runs of our Windows
// build (under Wine) hung now and then in a shutdown that waited for the
// per-thread counts it publishes. Until that is understood, Windows threads
// count in the shared counter, as every thread did before.
bool ProcessWideBarrierAvailable() noexcept { return false; }

bool ProcessWideBarrier() noexcept { return false; }

}  // namespace kovra
