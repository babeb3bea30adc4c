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

// The calling thread's last CUPTI error, for cuptiGetLastError (which reads and
// clears it). Every entry point hands its result through Track.
CUptiResult& LastCuptiError();
inline CUptiResult Track(CUptiResult result) {
  if (result != CUPTI_SUCCESS) LastCuptiError() = result;
  return result;
}

}  // namespace kovra::sim

// Every CUPTI entry point that needs the driver starts with this: the real
// library answers CUPTI_ERROR_UNKNOWN when it cannot load one.
#define KOVRA_CUPTI_ENTRY(name)                                                                   \
  if (auto injected = ::kovra::sim::Injected(name))                                               \
    return ::kovra::sim::Track(static_cast<CUptiResult>(*injected));                             \
  if (::kovra::sim::NoDriver()) return ::kovra::sim::Track(CUPTI_ERROR_UNKNOWN)
