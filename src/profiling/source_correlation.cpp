#include "profiling/source_correlation.h"

#include <cupti_pcsampling.h>

#include <cstdlib>

namespace kovra {

static_assert(CUpti_GetSassToSourceCorrelationParamsSize == 64, "the size CUPTI publishes");

CUptiResult QuerySourceLocation(const std::uint8_t* cubin, std::size_t cubin_size,
                                const char* function_name, std::uint64_t pc_offset,
                                SourceLocation& out) {
  CUpti_GetSassToSourceCorrelationParams params{};
  params.size = CUpti_GetSassToSourceCorrelationParamsSize;
  params.cubin = cubin;
  params.functionName = function_name;
  params.cubinSize = cubin_size;
  params.pcOffset = pc_offset;
  const CUptiResult result = cuptiGetSassToSourceCorrelation(&params);
  if (result == CUPTI_SUCCESS) {
    out.file_name = params.fileName != nullptr ? params.fileName : "";
    out.dir_name = params.dirName != nullptr ? params.dirName : "";
    out.line = params.lineNumber;
  }
  // The names belong to the caller after the call; the block starts zeroed, so
  // this is safe whatever CUPTI filled in.
  std::free(params.fileName);
  std::free(params.dirName);
  return result;
}

namespace {

bool WithoutLine(CUptiResult result, const SourceLocation& location) {
  return result == CUPTI_SUCCESS && location.line == 0 && location.file_name.empty();
}

}  // namespace

SourceLocator::Answer SourceLocator::Locate(std::uint64_t cubin_crc, const char* function,
                                            std::uint64_t pc_offset) {
  std::lock_guard lock(mutex_);
  return LocateLocked(cubin_crc, function, pc_offset);
}

SourceLocator::Answer SourceLocator::LocateByLow32(std::uint32_t cubin_crc32, const char* function,
                                                   std::uint64_t pc_offset) {
  std::uint64_t crc = 0;
  if (!cubins_.WithEntryByLow32(cubin_crc32, [&](const CubinEntry& entry) { crc = entry.crc; })) return {};
  return Locate(crc, function, pc_offset);
}

SourceLocator::Answer SourceLocator::LocateLocked(std::uint64_t cubin_crc, const char* function,
                                                  std::uint64_t pc_offset) {
  if (without_lines_.contains(cubin_crc)) return {true, CUPTI_SUCCESS, &none_};
  if (function == nullptr) {
    if (!cubins_.WithEntry(cubin_crc, [](const CubinEntry&) {})) return {};
    return {true, CUPTI_ERROR_INVALID_PARAMETER, &none_};
  }
  const std::string_view name(function);
  const auto [first, last] = kept_.equal_range(Key{cubin_crc, pc_offset});
  for (auto it = first; it != last; ++it) {
    if (it->second.function == name) return {true, it->second.result, &it->second.location};
  }

  CUptiResult result = CUPTI_SUCCESS;
  SourceLocation location;
  if (!Query(cubin_crc, function, pc_offset, result, location)) return {};
  if (!SourceLocator::Lasting(result)) return {true, result, &none_};
  const bool without_line = WithoutLine(result, location);
  const auto kept = kept_.emplace(Key{cubin_crc, pc_offset}, Kept{std::string(name), result, std::move(location)});
  if (without_line) {
    // Is it the module, or only this instruction? The function's first
    // instruction tells.
    const Answer start = pc_offset == 0 ? Answer{true, result, &kept->second.location}
                                        : LocateLocked(cubin_crc, function, 0);
    if (start.known_module && WithoutLine(start.result, *start.location)) without_lines_.insert(cubin_crc);
  }
  return {true, kept->second.result, &kept->second.location};
}

bool SourceLocator::Query(std::uint64_t cubin_crc, const char* function, std::uint64_t pc_offset,
                          CUptiResult& result, SourceLocation& location) {
  return cubins_.WithEntry(cubin_crc, [&](const CubinEntry& entry) {
    queries_.fetch_add(1, std::memory_order_relaxed);
    result = QuerySourceLocation(entry.image.data(), entry.image.size(), function, pc_offset, location);
  });
}

void SourceLocator::Clear() {
  std::lock_guard lock(mutex_);
  kept_.clear();
  without_lines_.clear();
}

}  // namespace kovra
