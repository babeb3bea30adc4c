#include "profiling/cubin_store.h"

#include <cupti_callbacks.h>
#include <cupti_pcsampling.h>

#include "logging/console.h"
#include "profiling/cupti_text.h"

namespace kovra {

static_assert(CUpti_GetCubinCrcParamsSize == 32, "the size CUPTI publishes");

void CubinStore::HandleResourceCallback(std::uint32_t callback_id, const void* resource_data) {
  if (callback_id != CUPTI_CBID_RESOURCE_MODULE_LOADED &&
      callback_id != CUPTI_CBID_RESOURCE_MODULE_PROFILED) {
    return;
  }
  const auto* data = static_cast<const CUpti_ResourceData*>(resource_data);
  if (data == nullptr || data->resourceDescriptor == nullptr) return;
  const auto* module = static_cast<const CUpti_ModuleResourceData*>(data->resourceDescriptor);
  if (module->pCubin == nullptr || module->cubinSize == 0) return;

  LogInfo(kInfoPrefix, "Attempting CRC for Cubin at ", PointerText(module->pCubin),
          " Size: ", module->cubinSize);
  CUpti_GetCubinCrcParams params{};
  params.size = CUpti_GetCubinCrcParamsSize;
  params.cubinSize = module->cubinSize;
  params.cubin = module->pCubin;
  if (cuptiGetCubinCrc(&params) != CUPTI_SUCCESS) {
    LogError(kErrorPrefix, "[DEBUG-CALLBACK] Failed to compute CRC for cubin");
    return;
  }
  std::lock_guard lock(cubin_mutex_);
  StoreLocked(params.cubinCrc, module->pCubin, module->cubinSize);
  LogInfo(kInfoPrefix, "[DEBUG-CALLBACK] Cubin SUCCESSFULLY stored: CRC=", params.cubinCrc,
          " Size=", module->cubinSize, " bytes \u2713\u2713\u2713");
}

void CubinStore::Store(std::uint64_t crc, const void* image, std::size_t size) {
  std::lock_guard lock(cubin_mutex_);
  StoreLocked(crc, image, size);
}

void CubinStore::StoreLocked(std::uint64_t crc, const void* image, std::size_t size) {
  // The same image loaded again replaces its copy in place.
  const auto* bytes = static_cast<const std::uint8_t*>(image);
  CubinEntry& entry = cubin_store_[crc];
  entry.crc = crc;
  entry.image.assign(bytes, bytes + size);
  by_low32_[static_cast<std::uint32_t>(crc)] = crc;
}

std::size_t CubinStore::Size() const {
  std::lock_guard lock(cubin_mutex_);
  return cubin_store_.size();
}

std::size_t CubinStore::ImageBytes() const {
  std::lock_guard lock(cubin_mutex_);
  std::size_t bytes = 0;
  for (const auto& [crc, entry] : cubin_store_) bytes += entry.image.capacity();
  return bytes;
}

}  // namespace kovra
