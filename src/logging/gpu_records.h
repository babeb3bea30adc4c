#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logging/device_info.h"
#include "logging/host_sample.h"
#include "logging/losses.h"
#include "logging/record_members.h"

namespace kovra {

// The members of each event struct are declared in record_members.h, in the
// order its line writes them; the struct is generated from that list.

// One kernel execution (device channel). Times are wall-clock nanoseconds;
// api_* are 0 when the causing API call is not known. Without details the
// launch, size and occupancy fields stay 0 or empty.
struct KernelEvent {
  KOVRA_KERNEL_EVENT_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

// One memory copy (device channel).
struct MemcpyEvent {
  KOVRA_MEMCPY_EVENT_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

// One memory set (device channel): the copy's members up to `bytes`.
struct MemsetEvent {
  KOVRA_MEMSET_EVENT_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

// One allocation or free (device channel).
struct MemoryEvent {
  KOVRA_MEMORY_EVENT_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

// One program-counter sample group or one SASS sample (scope channel).
struct ProfileSampleEvent {
  KOVRA_PROFILE_SAMPLE_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

// Begin or end of a user scope (scope channel).
struct ScopeEvent {
  std::uint64_t scope_id = 0;  // kept for the caller; never written
  KOVRA_SCOPE_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

// Text of CUPTI's memory kind code for a memory event: its name, or the
// number itself for a code without one.
std::string MemoryEventKindName(std::uint32_t code);

// Text of CUPTI's memcpy kind code ("HtoD", ..., "Unknown").
std::string CopyKindName(std::uint32_t code);
// Text of CUPTI's memory kind code ("Pageable", ..., "Unknown").
std::string MemoryKindName(std::uint32_t code);

// Input of LogRecordsLost (device channel): `count` records of one cause that
// did not make it into the files. A failed subscription has count 0 and says
// why in `reason`.
struct RecordsLostEvent {
  KOVRA_RECORDS_LOST_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

}  // namespace kovra
