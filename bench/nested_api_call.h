#pragma once
// The callbacks of one runtime call and the driver call it makes inside, as
// CUPTI makes them, forged for the benchmarks of the API side: the runtime
// call's entry, the driver call's entry and exit under the same correlation
// id, the runtime call's exit. The owner fills each call's data (function
// name, parameter block, return value) through runtime() and driver().

#include <benchmark/benchmark.h>
#include <cupti.h>

#include <cstdint>

#include "monitor/cupti_backend.h"

namespace kovra::bench {

class NestedApiCall {
 public:
  NestedApiCall(CUpti_CallbackId runtime_id, CUpti_CallbackId driver_id)
      : runtime_id_(runtime_id), driver_id_(driver_id) {}

  CUpti_CallbackData& runtime() { return runtime_; }
  CUpti_CallbackData& driver() { return driver_; }

  // The four callbacks of one call, under a new correlation id; its entry
  // stays pending.
  void Call(monitor::CuptiBackend& backend) {
    runtime_.correlationId = driver_.correlationId = ++correlation_id_;
    runtime_.callbackSite = CUPTI_API_ENTER;
    monitor::DispatchCallback(&backend, CUPTI_CB_DOMAIN_RUNTIME_API, runtime_id_, &runtime_);
    driver_.callbackSite = CUPTI_API_ENTER;
    monitor::DispatchCallback(&backend, CUPTI_CB_DOMAIN_DRIVER_API, driver_id_, &driver_);
    driver_.callbackSite = CUPTI_API_EXIT;
    monitor::DispatchCallback(&backend, CUPTI_CB_DOMAIN_DRIVER_API, driver_id_, &driver_);
    runtime_.callbackSite = CUPTI_API_EXIT;
    monitor::DispatchCallback(&backend, CUPTI_CB_DOMAIN_RUNTIME_API, runtime_id_, &runtime_);
  }

  // The same, then the match the collector makes when the call's activity
  // record comes.
  [[gnu::noinline]] void CallAndMatch(monitor::CuptiBackend& backend) {
    Call(backend);
    backend.TakePending(correlation_id_,
                        [](const monitor::LaunchMetadata& m) { benchmark::DoNotOptimize(m.api_exit_ns); });
  }

  std::uint32_t last_correlation_id() const { return correlation_id_; }

 private:
  CUpti_CallbackId runtime_id_;
  CUpti_CallbackId driver_id_;
  CUpti_CallbackData runtime_{};
  CUpti_CallbackData driver_{};
  // The platform numbers every API call of the process from 1, those of the
  // earlier benchmarks included, and never starts again. Forged calls must
  // not reuse an id it handed out: one that met a real call of a set-up
  // check while its record was still on its way would replace that call's
  // entry and take it, and the real line would come out without its API
  // side. Half the id space is more calls than a run makes.
  std::uint32_t correlation_id_ = 0x8000'0000u;
};

}  // namespace kovra::bench
