#include "logging/json.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace kovra {
namespace {

// Bytes that cannot stand for themselves inside a JSON string.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when any of the eight bytes of `word` needs escaping: a byte below
// 0x20, a double quote or a backslash. Borrows in the subtractions can only
// mark bytes above a byte that truly matches, so "any" is exact.
constexpr bool AnyNeedsEscape(std::uint64_t word) {
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t is_quote = (quote - kOnes) & ~quote;
  const std::uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return ((below_space | is_quote | is_backslash) & kHighs) != 0;
}

char* EscapeByte(char* dst, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  *dst++ = '\\';
  switch (byte) {
    case '\t': *dst++ = 't'; break;
    case '\n': *dst++ = 'n'; break;
    case '\r': *dst++ = 'r'; break;
    case '"': *dst++ = '"'; break;
    case '\\': *dst++ = '\\'; break;
    default:
      *dst++ = 'u';
      *dst++ = '0';
      *dst++ = '0';
      *dst++ = kHex[byte >> 4];
      *dst++ = kHex[byte & 0xF];
  }
  return dst;
}

}  // namespace

char* WriteJsonEscaped(char* dst, std::string_view text) noexcept {
  const char* src = text.data();
  const char* const end = src + text.size();
  // Eight bytes at a time while none of them needs escaping: names and paths
  // rarely hold anything to escape.
  while (end - src >= 8) {
    std::uint64_t word;
    std::memcpy(&word, src, 8);
    if (!AnyNeedsEscape(word)) {
      std::memcpy(dst, src, 8);
      src += 8;
      dst += 8;
      continue;
    }
    for (const char* block_end = src + 8; src != block_end; ++src) {
      const auto byte = static_cast<unsigned char>(*src);
      if (kNeedsEscape[byte]) {
        dst = EscapeByte(dst, byte);
      } else {
        *dst++ = *src;
      }
    }
  }
  for (; src != end; ++src) {
    const auto byte = static_cast<unsigned char>(*src);
    if (kNeedsEscape[byte]) {
      dst = EscapeByte(dst, byte);
    } else {
      *dst++ = *src;
    }
  }
  return dst;
}

void AppendJsonEscaped(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + kMaxJsonEscapeGrowth * text.size());
  char* const end = WriteJsonEscaped(out.data() + start, text);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string JsonEscape(std::string_view text) {
  std::string out;
  AppendJsonEscaped(out, text);
  return out;
}

}  // namespace kovra
