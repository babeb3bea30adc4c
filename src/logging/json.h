#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra {

// Escapes `text` for use inside a JSON string: tab, line feed, carriage return,
// double quote and backslash get their short escapes, every other byte below
// 0x20 becomes \u00xx (lowercase hex); all other bytes, UTF-8 included, pass
// through unchanged.
std::string JsonEscape(std::string_view text);

// Appends the escaped form of `text` to `out`.
void AppendJsonEscaped(std::string& out, std::string_view text);

// The longest escaped form of one input byte (\u00xx).
inline constexpr std::size_t kMaxJsonEscapeGrowth = 6;

// Writes the escaped form of `text` at `dst`, which must have room for
// kMaxJsonEscapeGrowth * text.size() bytes; returns the end of what it wrote.
char* WriteJsonEscaped(char* dst, std::string_view text) noexcept;

}  // namespace kovra
