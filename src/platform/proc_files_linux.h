#pragma once

// Parsers of the /proc texts behind the processor-time and memory readings,
// separate from the file reads so tests can feed them chosen texts.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/cpu_times.h"
#include "platform/memory.h"

namespace kovra::linux_proc {

// The aggregate "cpu" line of /proc/stat, counted in clock ticks of
// `ticks_per_second`. Idle time (idle + iowait) is counted inside kernel time.
std::optional<CpuTimes> ParseStat(std::string_view text, std::uint64_t ticks_per_second);

// MemTotal and MemAvailable of /proc/meminfo (kB), in bytes. Kernels older
// than MemAvailable get MemFree + Buffers + Cached instead.
std::optional<PhysicalMemory> ParseMeminfo(std::string_view text);

}  // namespace kovra::linux_proc
