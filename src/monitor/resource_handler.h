#pragma once

#include <cupti_callbacks.h>

#include <cstdint>
#include <vector>

#include "monitor/cupti_handler.h"

namespace kovra::monitor {

class CuptiBackend;

// The third handler: every module the process loads while the monitor is
// subscribed (resource callbacks 6 and 8) is copied into the profiler's cubin
// store, so that PC and SASS samples can later be mapped to source lines.
// Works with profiling off too; it takes no activity records.
class ResourceHandler final : public ICuptiHandler {
 public:
  explicit ResourceHandler(CuptiBackend* backend) : backend_(backend) {}

  bool IsHandled(std::uint32_t domain, std::uint32_t /*callback_id*/) const override {
    return domain == CUPTI_CB_DOMAIN_RESOURCE;
  }
  void HandleCallback(std::uint32_t domain, std::uint32_t callback_id, const void* data) override;
  const char* GetName() const override { return "ResourceHandler"; }
  std::vector<std::uint32_t> GetDomains() const override { return {CUPTI_CB_DOMAIN_RESOURCE}; }
  std::vector<CallbackId> GetCallbacks() const override {
    return {{CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED},
            {CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_PROFILED}};
  }
  std::vector<std::uint32_t> GetActivityKinds() const override { return {}; }
  bool HandleActivity(const void* /*record*/, std::int64_t /*host_time_base*/,
                      std::uint64_t /*cupti_time_base*/) override {
    return false;
  }

 private:
  CuptiBackend* backend_;  // outlives the handler
};

}  // namespace kovra::monitor
