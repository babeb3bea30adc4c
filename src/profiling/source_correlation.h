// Maps an instruction of a captured module image to its source file and line
// through CUPTI's SASS-to-source query.
#pragma once

#include <cupti_result.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "profiling/cubin_store.h"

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

// The source positions of one session's instructions, shared by PC-sample
// collection and SASS flushes. CUPTI reads the whole module image for every
// query, and the same instructions come back scope after scope, in PC records
// (once per stall reason) and in SASS records alike; so each distinct
// (module CRC, function, pc offset) is asked once and its answer kept until
// Clear. Results that depend on the bytes and the arguments alone (success,
// an invalid parameter, an invalid module) are kept; any other failure is
// asked again next time. Callers print their lines from the answer, so a kept
// answer reads the same as a fresh one.
//
// A module is taken to carry no line information once the first instruction
// of one of its functions has none: with line information every function
// starts on a line. A line-less answer elsewhere (padding, say) is checked
// that way, with one more query, at pc offset 0 of the same function (itself
// one of the instructions, and kept). From then on every instruction of the
// module is answered "no line" without a query.
//
// Thread-safe: look-ups from several threads are serialised; a query runs
// under the locator's lock, then the cubin store's (never the other way
// round), so an instruction is asked once however many threads want it.
class SourceLocator {
 public:
  struct Answer {
    // False: no image captured for the CRC; nothing was asked.
    bool known_module = false;
    CUptiResult result = CUPTI_SUCCESS;
    // The position (empty on failure or without line); valid until Clear.
    const SourceLocation* location = nullptr;
  };

  explicit SourceLocator(const CubinStore& cubins) : cubins_(cubins) {}
  SourceLocator(const SourceLocator&) = delete;
  SourceLocator& operator=(const SourceLocator&) = delete;

  // A null `function` (CUPTI gave no name) is refused with
  // CUPTI_ERROR_INVALID_PARAMETER, as CUPTI refuses it, without a query.
  Answer Locate(std::uint64_t cubin_crc, const char* function, std::uint64_t pc_offset);
  // For SASS records, which carry only the low 32 bits of the CRC.
  Answer LocateByLow32(std::uint32_t cubin_crc32, const char* function, std::uint64_t pc_offset);
  // Forgets every answer (the session ends); no answer may be in use.
  void Clear();

  // Whether an answer with this result is kept: it follows from the image
  // and the arguments alone, so asking again would give it again. A caller
  // may keep such answers (and their locations, until Clear) itself.
  static bool Lasting(CUptiResult result) {
    return result == CUPTI_SUCCESS || result == CUPTI_ERROR_INVALID_PARAMETER || result == CUPTI_ERROR_INVALID_MODULE;
  }

  // Queries made through CUPTI so far.
  std::uint64_t Queries() const { return queries_.load(std::memory_order_relaxed); }

 private:
  struct Key {
    std::uint64_t crc;
    std::uint64_t pc_offset;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::uint64_t>()(k.crc * 0x9E3779B97F4A7C15ull ^ k.pc_offset);
    }
  };
  struct Kept {
    std::string function;
    CUptiResult result;
    SourceLocation location;
  };

  Answer LocateLocked(std::uint64_t cubin_crc, const char* function, std::uint64_t pc_offset);
  // The query itself; false when the store has no image for the CRC.
  bool Query(std::uint64_t cubin_crc, const char* function, std::uint64_t pc_offset, CUptiResult& result,
             SourceLocation& location);

  const CubinStore& cubins_;
  std::mutex mutex_;
  std::unordered_multimap<Key, Kept, KeyHash> kept_;      // guarded by mutex_
  std::unordered_set<std::uint64_t> without_lines_;       // module CRCs; guarded by mutex_
  const SourceLocation none_;  // the answer of a refusal not kept and of a module without lines
  std::atomic<std::uint64_t> queries_{0};
};

}  // namespace kovra
