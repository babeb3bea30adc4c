// The answers of cuptiGetSassToSourceCorrelation, read from an index built
// once per image instead of from a parse of the whole image per call.
//
// A caller hands the look-up a pointer and a size, the same bytes over and
// over (a profiler asks once per instruction of a kernel). An image is read
// once into a SourceIndex: per function (the first of its name) the
// instruction count and the line entries sorted by pc offset, the first entry
// of an offset winning as in a scan of the table. Indexes are kept per
// (address, size) of the caller's bytes, with the CRC and a copy of the image.
//
// The bytes belong to the caller, who may free them and put another image at
// the same address without telling us. So every look-up first compares the
// caller's bytes with the copy where they decide the answer or the image's
// shape: the header, the function table, the string table, the line entry the
// answer comes from and a spread of other line entries. Any difference reads
// the image again. The comparison costs a few hundred bytes for a kernel of
// any length; only line entries outside the spread, changed in place, go
// unnoticed.
//
// Kept images are released when a module with the same bytes is unloaded,
// when more than kMaxImages (or kMaxBytes of copies) are held, the one used
// longest ago first, and by Reset. Look-ups may come from any thread.
#pragma once

#include <cupti_result.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::sim {

class SourceIndex {
 public:
  struct Line {
    std::uint32_t pc_offset;
    std::uint32_t line;
    std::uint32_t file;   // index into strings_
    std::uint32_t dir;    // index into strings_
    std::uint32_t entry;  // index into the image's line table
  };
  struct Answer {
    CUptiResult result = CUPTI_SUCCESS;
    const Line* line = nullptr;  // null: the instruction has no line entry
  };

  // Empty when the bytes are not a well-formed image.
  static std::optional<SourceIndex> Build(const void* bytes, std::size_t size);

  Answer Find(std::string_view function, std::uint64_t pc_offset) const;
  const std::string& Text(std::uint32_t index) const { return strings_[index]; }
  std::size_t FunctionCount() const { return function_count_; }
  std::size_t LineCount() const { return line_count_; }
  // The image's size as its header states it (bytes after it are not read).
  std::size_t ImageBytes() const { return image_bytes_; }

 private:
  struct Function {
    std::uint64_t end_pc = 0;  // instruction count * instruction size
    std::vector<Line> lines;   // by pc offset, one per offset
  };
  std::map<std::string, Function, std::less<>> functions_;
  std::vector<std::string> strings_;
  std::size_t function_count_ = 0;
  std::size_t line_count_ = 0;
  std::size_t image_bytes_ = 0;
};

// What the look-ups cost since the last Reset (SourceLookups in control.h).
struct SourceLookupCounts {
  std::uint64_t lookups = 0;      // calls of cuptiGetSassToSourceCorrelation
  std::uint64_t image_reads = 0;  // images parsed to answer them
  std::size_t images_held = 0;
};

// The entry point's work once its parameter block was checked: fills line,
// file and directory (malloc'd, the caller frees them) and returns the result.
CUptiResult LookUpSource(const void* cubin, std::size_t cubin_size, const char* function,
                         std::uint64_t pc_offset, std::uint32_t& line, char*& file, char*& dir);
// Counts a call of the entry point, whatever it answers.
void CountSourceLookup();
// A module with these bytes was unloaded: forget every index of them.
void ForgetImageSources(std::uint32_t crc, std::size_t size);
void ResetSourceLookups();
SourceLookupCounts SourceLookupCountsNow();

}  // namespace kovra::sim
