// What profiling hands upwards: one program-counter sample group or one
// counted SASS instruction. The monitor turns each into an event-ring record;
// profiling itself knows nothing of the ring, so the dependency points one way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logging/utf8.h"

namespace kovra {

// Every text is already cut to the size the event record holds (255
// characters); the views live only for the duration of the Push call.
struct ProfileSample {
  std::uint32_t device_id = 0;
  std::int64_t ts_ns = 0;
  std::uint32_t corr_id = 0;
  std::uint32_t sample_count = 0;  // 0 = no stall information
  std::uint32_t stall_reason = 0;
  std::string_view reason_name;
  std::string_view function_name;
  std::string_view source_file;
  // The two texts above escaped and between double quotes, as a line writes
  // them, when the producer keeps them with a program location; empty, the
  // sink escapes the texts itself.
  std::string_view function_name_json;
  std::string_view source_file_json;
  std::uint32_t source_line = 0;
  std::string_view metric_name;  // empty = no metric value
  std::uint64_t metric_value = 0;
  std::uint32_t pc_offset = 0;
};

class IProfileSampleSink {
 public:
  virtual ~IProfileSampleSink() = default;
  // Called on the profiling thread (or on a closing scope's thread when that
  // thread could not start), by one thread at a time; must not throw. A sink
  // may hold samples until Flush.
  virtual void Push(const ProfileSample& sample) noexcept = 0;
  // The end of a batch: every sample pushed so far goes out.
  virtual void Flush() noexcept {}
};

// Longest text a sample field carries (the record's 256-byte arrays less the
// terminator).
inline constexpr std::size_t kSampleTextMax = 255;

// Copies `text` into `out`, cut to fit without splitting a UTF-8 character
// and always terminated; returns the copy.
template <std::size_t N>
std::string_view CopyCut(char (&out)[N], std::string_view text) {
  return {out, CopyUtf8Cut(out, text)};
}

}  // namespace kovra
