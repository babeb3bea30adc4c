#include "monitor/resource_handler.h"

#include "monitor/cupti_backend.h"

namespace kovra::monitor {

void ResourceHandler::HandleCallback(std::uint32_t /*domain*/, std::uint32_t callback_id,
                                     const void* data) {
  backend_->Profiling().OnResourceCallback(callback_id, data);
}

}  // namespace kovra::monitor
