#pragma once

// Independent references for checking the recorder's text output: a strict
// UTF-8 validator and the JSON escaping rule, both worked out from code point
// arithmetic rather than from byte ranges as the writer does, so that a
// mistake in one is unlikely to hide in the other.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kovra::testing {

// The number of bytes a sequence led by `lead` has by its bit pattern (2 to
// 4), or 0 when `lead` cannot start a multi-byte sequence.
inline std::size_t PatternLength(unsigned char lead) {
  if (lead >= 0xC0 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  return 0;
}

// Whether `prefix` (a lead byte of a sequence of `length` bytes and fewer than
// `length` continuation bytes, or all of them) can be completed to a
// well-formed sequence: its completions with 80.. and BF.. bytes bound an
// interval of code points, which must reach the range the length encodes
// without overlong forms and must not lie wholly among the surrogates.
inline bool CanComplete(std::string_view prefix, std::size_t length) {
  static constexpr std::uint32_t kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
  static constexpr std::uint32_t kHighest[] = {0, 0, 0x7FF, 0xFFFF, 0x10FFFF};
  const auto lead = static_cast<unsigned char>(prefix[0]);
  std::uint32_t low = lead & (0x7Fu >> length);
  std::uint32_t high = low;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint32_t byte = i < prefix.size() ? static_cast<unsigned char>(prefix[i]) : 0u;
    if (i < prefix.size() && (byte & 0xC0) != 0x80) return false;
    low = (low << 6) | (i < prefix.size() ? (byte & 0x3Fu) : 0u);
    high = (high << 6) | (i < prefix.size() ? (byte & 0x3Fu) : 0x3Fu);
  }
  const std::uint32_t from = low > kLowest[length] ? low : kLowest[length];
  const std::uint32_t to = high < kHighest[length] ? high : kHighest[length];
  if (from > to) return false;
  return !(from >= 0xD800 && to <= 0xDFFF);
}

// Walks `text` as the Unicode standard's "maximal subpart" practice reads it:
// `on_char(offset, length)` for each well-formed character (ASCII included),
// `on_bad(offset, length)` for each maximal ill-formed subpart.
template <typename OnChar, typename OnBad>
void WalkUtf8(std::string_view text, OnChar on_char, OnBad on_bad) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      on_char(i, 1);
      ++i;
      continue;
    }
    const std::size_t length = PatternLength(lead);
    if (length == 0 || !CanComplete(text.substr(i, 1), length)) {
      on_bad(i, 1);
      ++i;
      continue;
    }
    std::size_t taken = 1;
    while (taken < length && i + taken < text.size() && CanComplete(text.substr(i, taken + 1), length)) ++taken;
    if (taken == length) {
      on_char(i, length);
    } else {
      on_bad(i, taken);
    }
    i += taken;
  }
}

inline bool IsStrictUtf8(std::string_view text) {
  bool ok = true;
  WalkUtf8(text, [](std::size_t, std::size_t) {}, [&ok](std::size_t, std::size_t) { ok = false; });
  return ok;
}

// `text` with each maximal ill-formed subpart replaced by U+FFFD.
inline std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  WalkUtf8(
      text, [&](std::size_t at, std::size_t length) { out.append(text.substr(at, length)); },
      [&](std::size_t, std::size_t) { out += "\xEF\xBF\xBD"; });
  return out;
}

// The writer's JSON string escaping: short escapes for tab, line feed,
// carriage return, quote and backslash, \u00xx for other control bytes,
// U+FFFD for ill-formed UTF-8, everything else as it is.
inline std::string ReferenceJsonEscape(std::string_view text) {
  std::string out;
  for (char c : ReplaceInvalidUtf8(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kovra::testing
