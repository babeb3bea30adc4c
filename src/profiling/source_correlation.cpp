#include "profiling/source_correlation.h"

#include <cupti_pcsampling.h>

#include <cstdlib>

#include "logging/console.h"
#include "profiling/cupti_text.h"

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

SourceLocation CorrelateToSource(const std::uint8_t* cubin, std::size_t cubin_size,
                                 const char* function_name, std::uint64_t pc_offset) {
  SourceLocation location;
  const CUptiResult result =
      QuerySourceLocation(cubin, cubin_size, function_name, pc_offset, location);
  if (result != CUPTI_SUCCESS) {
    LogError(kErrorPrefix, "[SASS Metrics] cuptiGetSassToSourceCorrelation FAILED: ",
             CuptiResultText(result));
    return SourceLocation{};
  }
  return location;
}

}  // namespace kovra
