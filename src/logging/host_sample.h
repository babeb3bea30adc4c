#pragma once

#include <cstdint>

#include "logging/record_members.h"

namespace kovra {

// Host figures carried by init, system and scope records. The host metrics
// collector produces them; the record writers print them. Members: see
// KOVRA_HOST_SAMPLE_MEMBERS.
struct HostSample {
  KOVRA_HOST_SAMPLE_MEMBERS(KOVRA_STRUCT_MEMBER, KOVRA_NO_STRUCT_MEMBER)
};

}  // namespace kovra
