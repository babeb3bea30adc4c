#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/device_info.h"
#include "logging/host_sample.h"
#include "logging/losses.h"
#include "logging/record_members.h"

namespace kovra {

// Record type and line count, in the order they are written.
using RecordCounts = std::vector<std::pair<std::string_view, std::uint64_t>>;

// The members of each event struct are declared in record_members.h.

// Input of LogInit: written to all three channels.
struct InitEvent {
  KOVRA_INIT_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

// Input of LogShutdown: written to all three channels.
struct ShutdownEvent {
  KOVRA_SHUTDOWN_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

// Input of LogRunInfo (system channel, right after init): the process's
// place in a distributed job and one reading of both clocks taken together,
// which lets a reader line up ranks whose wall clocks disagree.
struct RunInfoEvent {
  KOVRA_RUN_INFO_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

// Input of LogSystemStart, LogSystemStop and LogSystemSample.
struct SystemEvent {
  KOVRA_SYSTEM_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

// Input of LogSessionSummary (system channel, once at shutdown): the lines of
// each record type the session wrote and what it lost, by cause. `written`
// leaves out types with no line; `lost` is written without zero counts,
// except that a failed subscription (kSubscribe not 0) is written as
// "subscribe":0.
struct SessionSummaryEvent {
  KOVRA_SESSION_SUMMARY_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

}  // namespace kovra
