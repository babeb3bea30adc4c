#include "monitor/resource_handler.h"

#include <cupti.h>

#include "monitor/cupti_backend.h"

namespace kovra::monitor {

bool ResourceHandler::IsHandled(std::uint32_t domain, std::uint32_t /*callback_id*/) const {
  return domain == CUPTI_CB_DOMAIN_RESOURCE;
}

void ResourceHandler::HandleCallback(std::uint32_t /*domain*/, std::uint32_t callback_id, const void* data) {
  backend_->CaptureModule(callback_id, data);
}

std::vector<std::uint32_t> ResourceHandler::GetDomains() const { return {CUPTI_CB_DOMAIN_RESOURCE}; }

std::vector<CallbackId> ResourceHandler::GetCallbacks() const {
  return {{CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED},
          {CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_PROFILED}};
}

}  // namespace kovra::monitor
