#include "logging/json.h"

#include <array>
#include <bit>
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

// The high bit of each of the eight bytes of `word` (in memory order) that
// cannot simply be copied: a byte below 0x20, a double quote, a backslash, or
// a byte of 0x80 and above (part of a UTF-8 sequence, to be checked). Borrows
// in the subtractions can only mark bytes above a byte that truly matches, so
// the mask is zero exactly when no byte needs care, and its lowest marked
// byte is always a true one.
constexpr std::uint64_t NeedsCare(std::uint64_t word) {
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t is_quote = (quote - kOnes) & ~quote;
  const std::uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return (below_space | is_quote | is_backslash | word) & kHighs;
}

// How many bytes of a word come before the first byte its non-zero mask marks.
std::size_t CleanBytes(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(mask)) / 8;
  }
}

// A control byte's \u00xx is the longest output of one input byte; an
// ill-formed byte's U+FFFD takes three.
static_assert(kMaxJsonEscapeGrowth >= 6);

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

// UTF-8 checked one byte at a time by a small automaton that follows the
// Unicode standard's table of well-formed byte sequences: the state says what
// the bytes so far still allow, the byte's class picks the next state. No
// branch depends on the length of a character, so text mixing scripts costs
// no mispredictions.
enum State : std::uint8_t {
  kAccept,     // between characters
  kTail1,      // one continuation byte (80..BF) to go
  kTail2,      // two to go
  kTail3,      // three to go
  kAfterE0,    // A0..BF (below: overlong), then one
  kAfterED,    // 80..9F (above: surrogates D800..DFFF), then one
  kAfterF0,    // 90..BF (below: overlong), then two
  kAfterF4,    // 80..8F (above: beyond U+10FFFF), then two
  kReject,
  kStates
};

enum Class : std::uint8_t {
  k80To8F, k90To9F, kA0ToBF, kLead2, kE0, kLead3, kED, kF0, kLead4, kF4, kNever, kClasses
};

constexpr std::array<Class, 256> kClassOf = [] {
  std::array<Class, 256> table{};
  for (std::size_t b = 0; b <= 0xFF; ++b) {
    // ASCII ends a run between characters and breaks a sequence off inside
    // one; so do the bytes that never occur in UTF-8.
    Class c = kNever;
    if (b >= 0x80) {
      if (b <= 0x8F) c = k80To8F;
      else if (b <= 0x9F) c = k90To9F;
      else if (b <= 0xBF) c = kA0ToBF;
      else if (b >= 0xC2 && b <= 0xDF) c = kLead2;
      else if (b == 0xE0) c = kE0;
      else if (b == 0xED) c = kED;
      else if (b >= 0xE1 && b <= 0xEF) c = kLead3;
      else if (b == 0xF0) c = kF0;
      else if (b == 0xF4) c = kF4;
      else if (b >= 0xF1 && b <= 0xF3) c = kLead4;
    }
    table[b] = c;
  }
  return table;
}();

constexpr std::array<std::array<State, kClasses>, kStates> kNext = [] {
  std::array<std::array<State, kClasses>, kStates> next{};
  for (auto& row : next) row.fill(kReject);
  next[kAccept][kLead2] = kTail1;
  next[kAccept][kE0] = kAfterE0;
  next[kAccept][kLead3] = kTail2;
  next[kAccept][kED] = kAfterED;
  next[kAccept][kF0] = kAfterF0;
  next[kAccept][kLead4] = kTail3;
  next[kAccept][kF4] = kAfterF4;
  for (Class c : {k80To8F, k90To9F, kA0ToBF}) {
    next[kTail1][c] = kAccept;
    next[kTail2][c] = kTail1;
    next[kTail3][c] = kTail2;
  }
  next[kAfterE0][kA0ToBF] = kTail1;
  next[kAfterED][k80To8F] = kTail1;
  next[kAfterED][k90To9F] = kTail1;
  next[kAfterF0][k90To9F] = kTail2;
  next[kAfterF0][kA0ToBF] = kTail2;
  next[kAfterF4][k80To8F] = kTail2;
  return next;
}();

// Copies a run of bytes of 0x80 and above that starts at `src`, up to the
// next ASCII byte or `end`, into `*dst`. Well-formed sequences are copied as
// they are; anything else becomes U+FFFD, one for each maximal subpart of an
// ill-formed sequence (the longest start of a well-formed sequence, or else
// one byte), as the Unicode standard recommends: so overlong forms, encoded
// surrogates, values above U+10FFFF, stray continuation bytes and a sequence
// cut short all come out as valid UTF-8. Bytes are copied as they are read;
// a sequence that turns out ill-formed is taken back. Returns the first byte
// not used.
const char* CopyUtf8Run(const char* src, const char* end, char** dst) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
  char* out = *dst;
  char* sequence_out = out;  // where the current sequence's copy began
  State state = kAccept;
  while (src != end) {
    const auto byte = static_cast<unsigned char>(*src);
    if (state == kAccept) {
      if (byte < 0x80) break;
      sequence_out = out;
    }
    const State next = kNext[state][kClassOf[byte]];
    if (next == kReject) [[unlikely]] {
      out = sequence_out;
      std::memcpy(out, kReplacement, 3);
      out += 3;
      // A byte that cannot start a sequence is the whole subpart; one that
      // breaks a sequence off starts over, as ASCII or as a new sequence.
      if (state == kAccept) ++src;
      state = kAccept;
      continue;
    }
    *out++ = static_cast<char>(byte);
    ++src;
    state = next;
  }
  if (state != kAccept) {
    // Cut short by the end of the text.
    out = sequence_out;
    std::memcpy(out, kReplacement, 3);
    out += 3;
  }
  *dst = out;
  return src;
}

// One ASCII byte, or a run of bytes of 0x80 and above, at `src` before `end`.
const char* EscapeSome(const char* src, const char* end, char** dst) {
  const auto byte = static_cast<unsigned char>(*src);
  if (byte >= 0x80) return CopyUtf8Run(src, end, dst);
  if (kNeedsEscape[byte]) {
    *dst = EscapeByte(*dst, byte);
  } else {
    *(*dst)++ = *src;
  }
  return src + 1;
}

}  // namespace

char* WriteJsonEscaped(char* dst, std::string_view text) noexcept {
  const char* src = text.data();
  const char* const end = src + text.size();
  // Eight bytes at a time: all eight are copied, and those before the first
  // one that needs care (nearly always all of them: names and paths are
  // mostly plain ASCII) are kept. The copy never overruns: with eight bytes
  // of input left, the caller's room holds at least 48 more.
  while (end - src >= 8) {
    std::uint64_t word;
    std::memcpy(&word, src, 8);
    std::memcpy(dst, src, 8);
    const std::uint64_t care = NeedsCare(word);
    if (care == 0) {
      src += 8;
      dst += 8;
      continue;
    }
    const std::size_t clean = CleanBytes(care);
    src += clean;
    dst += clean;
    src = EscapeSome(src, end, &dst);
  }
  // The last few bytes (all of a short text) one at a time, plain ones in a
  // tight loop.
  while (src != end) {
    const auto byte = static_cast<unsigned char>(*src);
    if (byte < 0x80 && !kNeedsEscape[byte]) {
      *dst++ = *src++;
    } else {
      src = EscapeSome(src, end, &dst);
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
