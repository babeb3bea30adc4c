#include "logging/utf8.h"

namespace kovra {
namespace {

// True for the bytes 10xxxxxx, which only continue a sequence.
bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the sequence a byte of the form 110xxxxx, 1110xxxx or
// 11110xxx starts, going by its bits alone; 0 for any other byte.
std::size_t LeadLength(unsigned char byte) {
  if ((byte & 0xE0) == 0xC0) return 2;
  if ((byte & 0xF0) == 0xE0) return 3;
  if ((byte & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

// Out of line on purpose: inlined into a caller that copies a short literal,
// the read of text[max] (reached only for longer texts) draws GCC's array
// bounds warning.
std::size_t Utf8CutLength(std::string_view text, std::size_t max) noexcept {
  if (text.size() <= max) return text.size();
  // Only a continuation byte right after the cut means a character is split.
  if (!IsContinuation(static_cast<unsigned char>(text[max]))) return max;
  // Its lead byte sits at most three bytes before the cut.
  std::size_t lead = max;
  while (lead > 0 && max - lead < 3 && IsContinuation(static_cast<unsigned char>(text[lead - 1]))) --lead;
  if (lead == 0) return max;
  --lead;
  return LeadLength(static_cast<unsigned char>(text[lead])) > max - lead ? lead : max;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace kovra
