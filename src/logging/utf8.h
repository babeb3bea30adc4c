#pragma once
// Cutting text to a fixed size without splitting a UTF-8 character.
//
// Names reach the recorder's fixed text fields (kernel names, scope paths,
// file and function names) as UTF-8, and every cut to a field's size goes
// through Utf8CutLength, so a kept text never ends in the first bytes of a
// character whose rest was dropped. The JSON escaper would turn such a
// partial character into U+FFFD; backing off keeps the text readable instead.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace kovra {

// How many bytes of `text` to keep when it must fit in `max` bytes: all of it
// when it fits, else `max` less the first bytes of a character that the cut
// would split. Input that is not UTF-8 is never cut inside what looks like a
// sequence (a lead byte followed by the continuation bytes the cut falls
// among); other garbage is cut at `max`.
std::size_t Utf8CutLength(std::string_view text, std::size_t max) noexcept;

// Copies `text` into `field`, cut with Utf8CutLength to N-1 bytes and always
// terminated; returns the number of bytes kept. The text is data, never a
// format.
template <std::size_t N>
std::size_t CopyUtf8Cut(char (&field)[N], std::string_view text) {
  static_assert(N > 0);
  const std::size_t n = Utf8CutLength(text, N - 1);
  if (n > 0) std::memcpy(field, text.data(), n);
  field[n] = '\0';
  return n;
}

// Appends the UTF-8 encoding of code point `c`; a surrogate or a value past
// U+10FFFF is not a character and becomes U+FFFD.
void AppendUtf8(std::string& out, char32_t c);

}  // namespace kovra
