#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra {

// Escapes `text` for use inside a JSON string, giving valid UTF-8 whatever
// the input: tab, line feed, carriage return, double quote and backslash get
// their short escapes, every other byte below 0x20 becomes \u00xx (lowercase
// hex); well-formed UTF-8 sequences pass through unchanged, and each maximal
// ill-formed subpart (a stray byte, an overlong form, an encoded surrogate, a
// value above U+10FFFF, a sequence cut short) becomes U+FFFD.
std::string JsonEscape(std::string_view text);

// Appends the escaped form of `text` to `out`.
void AppendJsonEscaped(std::string& out, std::string_view text);

// The most bytes one input byte can become: \u00xx for a control byte (an
// ill-formed byte becomes the three bytes of U+FFFD).
inline constexpr std::size_t kMaxJsonEscapeGrowth = 6;

// Writes the escaped form of `text` at `dst`, which must have room for
// kMaxJsonEscapeGrowth * text.size() bytes; returns the end of what it wrote.
char* WriteJsonEscaped(char* dst, std::string_view text) noexcept;

}  // namespace kovra
