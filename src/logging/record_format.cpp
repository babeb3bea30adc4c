#include "logging/record_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <concepts>
#include <memory>
#include <utility>

#include "logging/json.h"

// Each line is written piece by piece: a key with its punctuation as one
// literal, then the value. Integers and floats go through std::to_chars and
// text through the word-at-a-time escaper, so a line costs no allocation once
// the caller's buffer has grown, and no locale lookups.

namespace kovra {
namespace {

// Formats one line straight into the caller's string. The string is grown
// ahead of each piece (so no piece checks capacity byte by byte) and cut to
// the written length by Finish.
class LineWriter {
 public:
  explicit LineWriter(std::string& out) : out_(out), pos_(out.size()) { Ensure(1024); }
  // Writes from `at` on into a buffer whose size the caller keeps ahead of
  // its lines: grown only when a piece does not fit, never cut. Growing a
  // string zeroes the new bytes, so reserving room before every line of a
  // reused batch would clear a kilobyte or more per line.
  LineWriter(std::string& out, std::size_t at) : out_(out), pos_(at) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Finish() { out_.resize(pos_); }
  std::size_t End() const { return pos_; }

  // A key with its punctuation: the length is known when compiling, so the
  // copy becomes a few moves.
  template <std::size_t N>
  void Raw(const char (&literal)[N]) {
    Ensure(N - 1);
    std::memcpy(out_.data() + pos_, literal, N - 1);
    pos_ += N - 1;
  }

  // Any other fixed text.
  void Raw(std::string_view text) {
    Ensure(text.size());
    std::memcpy(out_.data() + pos_, text.data(), text.size());
    pos_ += text.size();
  }
  void Char(char c) {
    Ensure(1);
    out_[pos_++] = c;
  }

  template <std::integral T>
  void Int(T value) {
    Ensure(kMaxIntChars);
    char* const at = out_.data() + pos_;
    pos_ += static_cast<std::size_t>(std::to_chars(at, at + kMaxIntChars, value).ptr - at);
  }

  // A number between double quotes.
  template <std::integral T>
  void QuotedInt(T value) {
    Char('"');
    Int(value);
    Char('"');
  }

  void Str(std::string_view text) {
    Ensure(kMaxJsonEscapeGrowth * text.size() + 2);
    char* const begin = out_.data() + pos_;
    char* at = begin;
    *at++ = '"';
    at = WriteJsonEscaped(at, text);
    *at++ = '"';
    pos_ += static_cast<std::size_t>(at - begin);
  }

  void Word(bool value) {
    if (value) {
      Raw("true");
    } else {
      Raw("false");
    }
  }
  void Digit(bool value) { Char(value ? '1' : '0'); }

  // Six significant digits, general notation, trailing zeros dropped.
  void Float(float value) {
    // Occupancies are very often exactly 0 or 1; skip the general conversion.
    if (value == 0.0f && !std::signbit(value)) return Char('0');
    if (value == 1.0f) return Char('1');
    if (NonFinite(static_cast<double>(value))) return;
    Ensure(kMaxFloatChars);
    char* const at = out_.data() + pos_;
    pos_ += static_cast<std::size_t>(
        std::to_chars(at, at + kMaxFloatChars, value, std::chars_format::general, 6).ptr - at);
  }

  // Fixed notation with one decimal.
  void Fixed1(double value) {
    if (NonFinite(value)) return;
    Ensure(kMaxFixedChars);
    char* const at = out_.data() + pos_;
    pos_ += static_cast<std::size_t>(
        std::to_chars(at, at + kMaxFixedChars, value, std::chars_format::fixed, 1).ptr - at);
  }

  // Lowercase hexadecimal without leading zeros.
  void Hex(std::uint64_t value) {
    Ensure(16);
    char* const at = out_.data() + pos_;
    pos_ += static_cast<std::size_t>(std::to_chars(at, at + 16, value, 16).ptr - at);
  }

 private:
  static constexpr std::size_t kMaxIntChars = 20;    // -9223372036854775808, 18446744073709551615
  static constexpr std::size_t kMaxFloatChars = 16;  // -1.23457e-38
  static constexpr std::size_t kMaxFixedChars = 330; // the largest finite double, one decimal

  // JSON has no spelling for NaN or infinity; null keeps the line parseable.
  bool NonFinite(double value) {
    if (std::isfinite(value)) return false;
    Raw("null");
    return true;
  }

  void Ensure(std::size_t bytes) {
    if (pos_ + bytes > out_.size()) [[unlikely]] Grow(bytes);
  }
  // Kept out of line so that Ensure stays a compare at every piece.
  [[gnu::noinline]] void Grow(std::size_t bytes) {
    out_.resize(std::max(pos_ + bytes, 2 * out_.size()));
  }

  std::string& out_;
  std::size_t pos_;
};

// ---- How each format of record_members.h is written

void PutInt(LineWriter& w, std::integral auto value) { w.Int(value); }
void PutInt(LineWriter& w, std::uint8_t value) { w.Int(static_cast<unsigned>(value)); }
void PutQuotedInt(LineWriter& w, std::integral auto value) { w.QuotedInt(value); }
void PutStr(LineWriter& w, std::string_view value) { w.Str(value); }
void PutStr(LineWriter& w, const LineText& value) {
  if (value.json.empty()) {
    w.Str(value.text);
  } else {
    w.Raw(value.json);
  }
}
void PutFloat(LineWriter& w, float value) { w.Float(value); }
void PutFixed1(LineWriter& w, double value) { w.Fixed1(value); }
void PutWord(LineWriter& w, bool value) { w.Word(value); }
void PutDigit(LineWriter& w, bool value) { w.Digit(value); }
void PutLossName(LineWriter& w, LossSource value) { w.Str(LossSourceName(value)); }

// "0x" and lowercase hexadecimal, between double quotes.
void PutHex0x(LineWriter& w, std::uint64_t value) {
  w.Raw(R"("0x)");
  w.Hex(value);
  w.Char('"');
}

// {"name":count,...} in the order given.
void PutCounts(LineWriter& w, const RecordCounts& counts) {
  w.Char('{');
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i != 0) w.Char(',');
    w.Str(counts[i].first);
    w.Char(':');
    w.Int(counts[i].second);
  }
  w.Char('}');
}

// The causes with a loss, in their order; a failed subscription lost an
// unknown number of records, not a count, and is written as 0.
void PutLosses(LineWriter& w, const LossCounts& lost) {
  RecordCounts counts;
  for (std::size_t i = 0; i < kLossSourceCount; ++i) {
    const auto source = static_cast<LossSource>(i);
    if (lost[i] == 0) continue;
    counts.emplace_back(LossSourceName(source), source == LossSource::kSubscribe ? 0 : lost[i]);
  }
  PutCounts(w, counts);
}

// ---- Lines and objects from their member lists

// One member of a record: every record opens with "type" and the head, so
// each member follows a comma. The key with its punctuation is one literal,
// the presence test folds away for members that are always written.
#define KOVRA_WRITE_MEMBER(type, key, format, presence, unit, meaning) \
  if (KOVRA_PRESENT_##presence(e)) {                                  \
    w.Raw(",\"" #key "\":");                                           \
    Put##format(w, e.key);                                             \
  }
// A member whose value the writer's caller hands over beside the event.
#define KOVRA_WRITE_ARGUMENT(type, key, format, presence, unit, meaning) \
  if (KOVRA_PRESENT_##presence(e)) {                                    \
    w.Raw(",\"" #key "\":");                                             \
    Put##format(w, key);                                                 \
  }

// One member of a nested object: the first one opens the object.
#define KOVRA_WRITE_OBJECT_MEMBER(type, key, format, presence, unit, meaning) \
  if (KOVRA_PRESENT_##presence(e)) {                                         \
    if (first) {                                                             \
      w.Raw("{\"" #key "\":");                                                \
    } else {                                                                 \
      w.Raw(",\"" #key "\":");                                                \
    }                                                                        \
    first = false;                                                           \
    Put##format(w, e.key);                                                   \
  }

#define KOVRA_OBJECT_WRITER(schema_name, members, Struct) \
  void Put##Struct(LineWriter& w, const Struct& e) {      \
    bool first = true;                                    \
    members(KOVRA_WRITE_OBJECT_MEMBER, KOVRA_NO_STRUCT_MEMBER) \
    w.Char('}');                                          \
  }
KOVRA_OBJECT_TYPES(KOVRA_OBJECT_WRITER)
#undef KOVRA_OBJECT_WRITER

void PutHost(LineWriter& w, const HostSample& host) { PutHostSample(w, host); }

// A JSON array of the objects `write_object` writes, one per device.
template <typename Device, typename WriteObject>
void Array(LineWriter& w, const std::vector<Device>& devices, WriteObject write_object) {
  w.Char('[');
  bool first = true;
  for (const Device& d : devices) {
    if (!first) w.Char(',');
    first = false;
    write_object(w, d);
  }
  w.Char(']');
}

void PutDevices(LineWriter& w, const std::vector<DeviceSample>& devices) {
  Array(w, devices, PutDeviceSample);
}
// Formatted when the snapshot was made: a copy of the finished text.
void PutDevices(LineWriter& w, const DeviceSnapshot& devices) { w.Raw(devices.json()); }
void PutStaticDevices(LineWriter& w, const std::vector<CudaStaticDeviceInfo>& devices) {
  Array(w, devices, PutCudaStaticDeviceInfo);
}

}  // namespace

// Each writer: the head, the members of its list, the closing brace.
#define KOVRA_LINE(type_literal, members)                        \
  LineWriter w(out);                                             \
  w.Raw(R"({"type":)");                                          \
  w.Str(type_literal);                                           \
  members(KOVRA_WRITE_MEMBER, KOVRA_WRITE_ARGUMENT)              \
  w.Char('}');                                                   \
  w.Finish();

void FormatInitLine(std::string& out, const InitEvent& e, std::int32_t system_rate_ms) {
  KOVRA_LINE("init", KOVRA_INIT_MEMBERS)
}

void FormatShutdownLine(std::string& out, const ShutdownEvent& e) {
  KOVRA_LINE("shutdown", KOVRA_SHUTDOWN_MEMBERS)
}

void FormatRunInfoLine(std::string& out, const RunInfoEvent& e) {
  KOVRA_LINE("run_info", KOVRA_RUN_INFO_MEMBERS)
}

void FormatRecordsLostLine(std::string& out, const RecordsLostEvent& e) {
  KOVRA_LINE("records_lost", KOVRA_RECORDS_LOST_MEMBERS)
}

void FormatSessionSummaryLine(std::string& out, const SessionSummaryEvent& e) {
  KOVRA_LINE("session_summary", KOVRA_SESSION_SUMMARY_MEMBERS)
}

void FormatSystemLine(std::string& out, std::string_view type, const SystemEvent& e) {
  KOVRA_LINE(type, KOVRA_SYSTEM_MEMBERS)
}

void FormatKernelLine(std::string& out, const KernelEvent& e) {
  KOVRA_LINE("kernel_event", KOVRA_KERNEL_EVENT_MEMBERS)
}

void FormatMemcpyLine(std::string& out, const MemcpyEvent& e) {
  KOVRA_LINE("memcpy_event", KOVRA_MEMCPY_EVENT_MEMBERS)
}

void FormatMemsetLine(std::string& out, const MemsetEvent& e) {
  KOVRA_LINE("memset_event", KOVRA_MEMSET_EVENT_MEMBERS)
}

void FormatMemoryLine(std::string& out, const MemoryEvent& e) {
  KOVRA_LINE("memory_event", KOVRA_MEMORY_EVENT_MEMBERS)
}

void FormatProfileSampleLine(std::string& out, const ProfileSampleEvent& e) {
  KOVRA_LINE("profile_sample", KOVRA_PROFILE_SAMPLE_MEMBERS)
}

std::size_t WriteProfileSampleLineAt(std::string& out, std::size_t at, const ProfileSampleEvent& e) {
  LineWriter w(out, at);
  w.Raw(R"({"type":)");
  w.Str("profile_sample");
  KOVRA_PROFILE_SAMPLE_MEMBERS(KOVRA_WRITE_MEMBER, KOVRA_WRITE_ARGUMENT)
  w.Char('}');
  w.Char('\n');
  return w.End();
}

void FormatProfileSampleHead(std::string& out, const ProfileSampleEvent& e) {
  LineWriter w(out);
  w.Raw(R"({"type":)");
  w.Str("profile_sample");
  KOVRA_HEAD_MEMBERS(KOVRA_WRITE_MEMBER, KOVRA_WRITE_ARGUMENT)
  w.Finish();
}

void AppendJsonQuoted(std::string& out, std::string_view text) {
  LineWriter w(out);
  w.Str(text);
  w.Finish();
}

std::size_t WriteProfileSampleLineAt(std::string& out, std::size_t at, std::string_view head,
                                     const ProfileSamplePieces& e) {
  LineWriter w(out, at);
  w.Raw(head);
  KOVRA_PROFILE_SAMPLE_OWN_MEMBERS(KOVRA_WRITE_MEMBER, KOVRA_WRITE_ARGUMENT)
  w.Char('}');
  w.Char('\n');
  return w.End();
}

void FormatScopeLine(std::string& out, std::string_view type, const ScopeEvent& e) {
  KOVRA_LINE(type, KOVRA_SCOPE_MEMBERS)
}

void FormatHostObject(std::string& out, const HostSample& host) {
  LineWriter w(out);
  PutHost(w, host);
  w.Finish();
}

void FormatDeviceArray(std::string& out, const std::vector<DeviceSample>& devices) {
  LineWriter w(out);
  PutDevices(w, devices);
  w.Finish();
}

DeviceSnapshot::DeviceSnapshot(std::vector<DeviceSample> samples) {
  if (samples.empty()) return;
  auto round = std::make_shared<Round>();
  round->samples = std::move(samples);
  FormatDeviceArray(round->json, round->samples);
  round->json.shrink_to_fit();  // the writer grows its buffer ahead by a kilobyte
  round_ = std::move(round);
}

const std::vector<DeviceSample>& DeviceSnapshot::samples() const noexcept {
  static const std::vector<DeviceSample> kNone;
  return round_ ? round_->samples : kNone;
}

std::string_view DeviceSnapshot::json() const noexcept { return round_ ? std::string_view(round_->json) : "[]"; }

void FormatStaticDeviceArray(std::string& out, const std::vector<CudaStaticDeviceInfo>& devices) {
  LineWriter w(out);
  PutStaticDevices(w, devices);
  w.Finish();
}

}  // namespace kovra
