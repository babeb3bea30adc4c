#pragma once

#include <atomic>
#include <cstdint>

#include "monitor/cupti_handler.h"
#include "platform/clock.h"

namespace kovra::monitor {

// Wall-clock nanoseconds, the clock of API entry and exit times; it steps in
// kApiClockResolutionNs. Inline: every launch reads it twice.
inline std::int64_t ApiClockNs() { return SystemTime100ns() * 100; }
inline constexpr std::int64_t kApiClockResolutionNs = 100;

// Fills what every handler records at an API entry: the entry time, the name
// (cut to fit), the calling thread's scope path ending in the name, its depth
// and, when `capture_stack`, the
// interned host stack. Skips two frames of the
// stack: the capture itself and this function, so the stack ends in the
// handler that called it.
void FillApiSide(LaunchMetadata& metadata, const char* name, bool capture_stack);

// Stream captures in progress in the process, as the kernel handler sees
// them begin and end: while there is none, no call can go into a graph
// (stream_capture.h asks the call's stream only while there is one).
void NoteCaptureBegun();
void NoteCaptureEnded();
// Inline: every launch asks.
inline std::atomic<int> g_captures_in_progress{0};
inline bool CaptureInProgress() { return g_captures_in_progress.load(std::memory_order_relaxed) > 0; }

// True when the call whose exit callback this is returned an error.
bool CallFailed(const void* callback_data);

}  // namespace kovra::monitor
