#include "logging/gpu_records.h"

#include <array>
#include <string_view>

namespace kovra {
namespace {

// Indexed by CUPTI's CUpti_ActivityMemcpyKind.
constexpr std::array<std::string_view, 11> kCopyKinds = {
    "Unknown", "HtoD", "DtoH", "HtoA", "AtoH", "AtoA", "AtoD", "DtoA", "DtoD", "HtoH", "PtoP"};

// Indexed by CUPTI's CUpti_ActivityMemoryKind.
constexpr std::array<std::string_view, 8> kMemoryKinds = {
    "Unknown", "Pageable", "Pinned", "Device", "Array", "Managed", "DeviceStatic", "ManagedStatic"};

}  // namespace

std::string CopyKindName(std::uint32_t code) {
  return std::string(code < kCopyKinds.size() ? kCopyKinds[code] : kCopyKinds[0]);
}

std::string MemoryKindName(std::uint32_t code) {
  return std::string(code < kMemoryKinds.size() ? kMemoryKinds[code] : kMemoryKinds[0]);
}

std::string MemoryEventKindName(std::uint32_t code) {
  return code < kMemoryKinds.size() ? std::string(kMemoryKinds[code]) : std::to_string(code);
}

}  // namespace kovra
