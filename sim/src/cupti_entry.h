#pragma once

// The checks every CUPTI entry point of the platform starts with, shared by
// the callback/activity and the profiling interfaces.

#include <cupti.h>

#include <optional>

#include "callbacks.h"
#include "state.h"

namespace kovra::sim {

// The result a test asked this entry point to fail with, if any.
inline std::optional<int> Injected(const char* name) { return Faults::Take(name); }

}  // namespace kovra::sim

// Every CUPTI entry point that needs the driver starts with this: the real
// library answers CUPTI_ERROR_UNKNOWN when it cannot load one.
#define KOVRA_CUPTI_ENTRY(name)                                                                   \
  if (auto injected = ::kovra::sim::Injected(name)) return static_cast<CUptiResult>(*injected); \
  if (::kovra::sim::NoDriver()) return CUPTI_ERROR_UNKNOWN
