// Maps an instruction of a captured module image to its source file and line
// through CUPTI's SASS-to-source query.
#pragma once

#include <cupti_result.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra {

// Empty texts and line 0 mean the location is not known.
struct SourceLocation {
  std::string file_name;
  std::string dir_name;
  std::uint32_t line = 0;
};

// The bare query: fills `out` on success; CUPTI's name buffers are released
// in every case. Callers print their own failure lines.
CUptiResult QuerySourceLocation(const std::uint8_t* cubin, std::size_t cubin_size,
                                const char* function_name, std::uint64_t pc_offset,
                                SourceLocation& out);

// On failure prints "[SASS Metrics] cuptiGetSassToSourceCorrelation FAILED: "
// with the result text and returns an empty location.
SourceLocation CorrelateToSource(const std::uint8_t* cubin, std::size_t cubin_size,
                                 const char* function_name, std::uint64_t pc_offset);

}  // namespace kovra
