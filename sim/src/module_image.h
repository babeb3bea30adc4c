// The platform's module image format (documented in sim/README.md) and the
// CRC that CUPTI reports for an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovra_sim/control.h"

namespace kovra::sim {

inline constexpr char kImageMagic[8] = {'K', 'V', 'S', 'I', 'M', 'M', 'O', 'D'};
inline constexpr std::uint32_t kImageVersion = 1;
inline constexpr std::uint32_t kInstructionBytes = 16;
inline constexpr std::size_t kHeaderBytes = 28;
inline constexpr std::size_t kFunctionEntryBytes = 40;
inline constexpr std::size_t kLineEntryBytes = 16;

struct ImageLine {
  std::uint32_t pc_offset = 0;
  std::string file;
  std::string dir;
  std::uint32_t line = 0;
};

struct ImageFunction {
  std::string name;
  std::uint32_t registers = 0;
  std::uint32_t static_shared_bytes = 0;
  std::uint32_t local_bytes_per_thread = 0;
  std::uint32_t max_threads_per_block = 0;
  std::uint32_t instruction_count = 0;
  std::uint64_t duration_ns = 0;
  // Index of the function's first entry in the image's line table; its lines
  // are the entries from there on, in image order.
  std::uint32_t first_line_entry = 0;
  std::vector<ImageLine> lines;  // in image order (the encoder keeps the order it was given)
};

struct ParsedImage {
  bool line_info = false;
  std::vector<ImageFunction> functions;
};

std::vector<std::uint8_t> EncodeImage(const ModuleDesc& desc);
// The byte count of an image from its header (cuModuleLoadData gets no size).
// Empty when the bytes do not start like an image of ours.
std::optional<std::size_t> ImageSizeFromHeader(const void* image);
// Empty when the bytes are not a well-formed image.
std::optional<ParsedImage> ParseImage(const void* bytes, std::size_t size);

// CRC-32 (IEEE 802.3, reflected) of the bytes. CUPTI hands module CRCs out in
// 64-bit fields (PC sampling, cuptiGetCubinCrc) and in 32-bit ones (SASS
// metrics); a 32-bit value zero-extended is the same number in both, so one
// module is found by either.
std::uint32_t ImageCrc(const void* bytes, std::size_t size);

}  // namespace kovra::sim
