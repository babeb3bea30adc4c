// The JSON string escaper and the UTF-8 aware cut of fixed text fields.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "logging/json.h"
#include "logging/strict_json.h"
#include "logging/utf8.h"
#include "logging/utf8_reference.h"

namespace kovra {
namespace {

using testing::IsStrictUtf8;
using testing::ReferenceJsonEscape;
using testing::StrictJson;

// UTF-8 bytes of U+FFFD, the replacement character the escaper puts in place of ill-formed input.
const std::string kFffd = "\xEF\xBF\xBD";

// One table row: a label shown in failure output, the raw input, and the exact escaped text
// expected.
struct EscapeCase {
  const char* what;
  std::string input;
  std::string output;
};

// Lets gtest name a failing row by its label instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const EscapeCase& c) { return os << c.what; }

class JsonEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapeTest, Escapes) {
  const EscapeCase& c = GetParam();
  const std::string escaped = JsonEscape(c.input);
  EXPECT_EQ(escaped, c.output);
  // Wrapped in quotes, the escaped text must also be a valid JSON string for the strict checker,
  // which returns an empty string when it finds nothing wrong.
  EXPECT_EQ(StrictJson::Check("\"" + escaped + "\""), "");
  // The case's expectation and the reference agree, so a table typo shows.
  EXPECT_EQ(ReferenceJsonEscape(c.input), c.output);
  // Long enough that the eight-byte blocks see it too, in every lane.
  for (std::size_t pad = 0; pad < 8; ++pad) {
    // With pad running from 0 to 7, the case starts at each offset of an eight-byte block. The
    // nine bytes after it carry the text past the next block boundary.
    const std::string before(pad, 'a');
    const std::string after(9, 'z');
    EXPECT_EQ(JsonEscape(before + c.input + after), before + c.output + after) << "pad " << pad;
  }
}

// The test name comes from the index, because labels contain spaces that gtest names cannot hold.
// Replacement follows maximal subparts. Take "encoded surrogate" ED A0 80: ED cannot be followed
// by A0, so each of the three bytes is its own subpart and gives one U+FFFD. F0 9F 9A, as in
// "4-byte cut after 3", is a valid prefix cut short, so it gives a single U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonEscapeTest,
    ::testing::Values(
        EscapeCase{"empty", "", ""}, EscapeCase{"plain", "plain", "plain"},
        EscapeCase{"tab", "\t", "\\t"}, EscapeCase{"line feed", "\n", "\\n"},
        EscapeCase{"carriage return", "\r", "\\r"}, EscapeCase{"quote", "\"", "\\\""},
        EscapeCase{"backslash", "\\", "\\\\"}, EscapeCase{"0x01", "\x01", "\\u0001"},
        EscapeCase{"0x1f", "\x1f", "\\u001f"}, EscapeCase{"backspace", "\b", "\\u0008"},
        EscapeCase{"form feed", "\f", "\\u000c"}, EscapeCase{"nul", std::string(1, '\0'), "\\u0000"},
        EscapeCase{"delete", "\x7f", "\x7f"}, EscapeCase{"slash", "/", "/"},
        EscapeCase{"mixed escapes", "a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
        // Well-formed sequences of every length pass through, at the edges
        // of each range too.
        EscapeCase{"2-byte", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        EscapeCase{"2-byte lowest and highest", "\xc2\x80\xdf\xbf", "\xc2\x80\xdf\xbf"},
        EscapeCase{"3-byte", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        EscapeCase{"3-byte lowest, below and above the surrogates, highest",
                   "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf",
                   "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"},
        EscapeCase{"4-byte", "\xf0\x9f\x9a\x80", "\xf0\x9f\x9a\x80"},
        EscapeCase{"4-byte lowest and highest", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
                   "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        EscapeCase{"U+FFFD itself", kFffd, kFffd},
        // Each ill-formed piece becomes one U+FFFD per maximal subpart.
        EscapeCase{"stray continuation bytes", "a\x80\xbf" "b", "a" + kFffd + kFffd + "b"},
        EscapeCase{"bytes that never occur", "\xc0\xc1\xf5\xf8\xfe\xff", kFffd + kFffd + kFffd + kFffd + kFffd + kFffd},
        EscapeCase{"overlong 2-byte slash", "\xc0\xaf", kFffd + kFffd},
        EscapeCase{"overlong 3-byte", "\xe0\x80\xaf", kFffd + kFffd + kFffd},
        EscapeCase{"overlong 4-byte", "\xf0\x80\x80\xaf", kFffd + kFffd + kFffd + kFffd},
        EscapeCase{"encoded surrogate", "\xed\xa0\x80", kFffd + kFffd + kFffd},
        EscapeCase{"encoded surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", kFffd + kFffd + kFffd + kFffd + kFffd + kFffd},
        EscapeCase{"above U+10FFFF", "\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        EscapeCase{"4-byte cut after 3", "\xf0\x9f\x9a" "x", kFffd + "x"},
        EscapeCase{"3-byte cut after 2", "\xe6\x97" "x", kFffd + "x"},
        EscapeCase{"2-byte lead before ASCII", "\xc3" "x", kFffd + "x"},
        EscapeCase{"lead before a lead", "\xe6\xe6\x97\xa5", kFffd + "\xe6\x97\xa5"},
        EscapeCase{"truncated 4-byte at the end", "ab\xf0\x9f\x9a", "ab" + kFffd},
        EscapeCase{"truncated 3-byte at the end", "ab\xe6\x97", "ab" + kFffd},
        EscapeCase{"truncated 2-byte at the end", "ab\xc3", "ab" + kFffd},
        EscapeCase{"lone lead byte", "\xf0", kFffd},
        // Escapes and replacements side by side.
        EscapeCase{"mixed with control bytes and quotes",
                   "\"\xff\"\t\xed\xa0\x80\n\xc3\xa9\x01\xf0\x9f\x9a\x80\\\xe6\x97",
                   "\\\"" + kFffd + "\\\"\\t" + kFffd + kFffd + kFffd + "\\n\xc3\xa9\\u0001\xf0\x9f\x9a\x80\\\\" +
                       kFffd}),
    [](const ::testing::TestParamInfo<EscapeCase>& param_info) { return "case" + std::to_string(param_info.index); });

// The escaper looks at eight bytes at a time and steps over whole sequences;
// compare it with the reference over strings that put every kind of byte in
// every lane, sequences straddling block boundaries included.
TEST(JsonEscapeRandomTest, MatchesTheReferenceInEveryPosition) {
  // The explicit length 32 keeps the leading NUL and everything after it, where a plain char
  // pointer would stop. The literal is split after "\x7f" so that "a" is not read as part of the
  // hex escape. The bytes cover ASCII that needs escaping, plain ASCII, continuation bytes, leads
  // of each length with their range edges, and bytes that never occur in UTF-8.
  const std::string interesting = std::string(
      "\0\x01\x1f\x20\"\\\n\t\r\x7f" "aZ!"
      "\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xc3\xdf\xe0\xe6\xed\xef\xf0\xf4\xf5\xff",
      32);
  // A fixed seed makes every run test the same 20000 strings, so a failing round number
  // reproduces. The shift drops the low bits of this power-of-two linear congruential step, which
  // repeat with the shortest periods.
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 40, so both the empty string and texts spanning five blocks occur.
    const std::size_t length = next() % 41;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text.push_back(interesting[next() % interesting.size()]);
    const std::string escaped = JsonEscape(text);
    ASSERT_EQ(escaped, ReferenceJsonEscape(text)) << "round " << round;
    // Beyond matching the reference, the output must itself be well-formed UTF-8, whatever bytes
    // went in.
    ASSERT_TRUE(IsStrictUtf8(escaped)) << "round " << round;
  }
  for (char special : interesting) {
    // Seventeen 'a' bytes with one special byte at lanes 0 to 15 put it in every position of two
    // consecutive eight-byte blocks, always with something after it.
    for (std::size_t lane = 0; lane < 16; ++lane) {
      std::string text(17, 'a');
      text[lane] = special;
      ASSERT_EQ(JsonEscape(text), ReferenceJsonEscape(text)) << "lane " << lane;
    }
  }
}

TEST(JsonEscapeRandomTest, EveryByteComesOutValid) {
  // All 256 byte values, 40 times over in ascending runs, so leads are followed both by
  // continuation bytes and by bytes that break their sequence.
  std::string all;
  for (int repeat = 0; repeat < 40; ++repeat)
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string escaped = JsonEscape(all);
  // JSON strings may not hold raw bytes below 0x20; each one must come out as an escape.
  for (char c : escaped) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control byte";
  EXPECT_EQ(StrictJson::Check("\"" + escaped + "\""), "");
  EXPECT_EQ(escaped, ReferenceJsonEscape(all));
  // Whatever the input, the output stays within the room callers reserve.
  std::string worst;
  for (int i = 0; i < 100; ++i) worst += (i % 2 == 0) ? "\x01" : "\xff";
  EXPECT_LE(JsonEscape(worst).size(), kMaxJsonEscapeGrowth * worst.size());
}

// One cut row: label, text, room in bytes, and the length Utf8CutLength must return.
struct CutCase {
  const char* what;
  std::string text;
  std::size_t max;
  std::size_t kept;
};

std::ostream& operator<<(std::ostream& os, const CutCase& c) { return os << c.what; }

class Utf8CutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(Utf8CutTest, KeepsWholeCharacters) {
  const CutCase& c = GetParam();
  EXPECT_EQ(Utf8CutLength(c.text, c.max), c.kept);
}

// A text of `filler` ASCII bytes followed by `tail`.
std::string After(std::size_t filler, std::string_view tail) { return std::string(filler, 'k') + std::string(tail); }

// One well-formed character of each multi-byte length, used to put sequences across the cut point.
const std::string kRocket = "\xf0\x9f\x9a\x80";  // U+1F680, 4 bytes
const std::string kSun = "\xe6\x97\xa5";         // U+65E5, 3 bytes
const std::string kE = "\xc3\xa9";               // U+00E9, 2 bytes

// For example, in "4-byte, 2 bytes before 127" the rocket sits at bytes 125 to 128. A 127-byte cut
// would end inside it, so the length drops back to 125. In "overlong form treated as a sequence",
// C0 at byte 10 is taken as a two-byte lead whose second byte does not fit, so the result is 10.
// F8 in the row after "continuation after a complete 2-byte" is not taken as a lead, so it is kept
// at 11.
INSTANTIATE_TEST_SUITE_P(
    Cuts, Utf8CutTest,
    ::testing::Values(
        CutCase{"fits", "short", 127, 5}, CutCase{"exactly fits", After(127, ""), 127, 127},
        CutCase{"ASCII cut", After(200, ""), 127, 127},
        // A 4-byte character starting 1, 2 or 3 bytes before the name field's
        // end, and one ending exactly there.
        CutCase{"4-byte, 1 byte before 127", After(126, kRocket), 127, 126},
        CutCase{"4-byte, 2 bytes before 127", After(125, kRocket), 127, 125},
        CutCase{"4-byte, 3 bytes before 127", After(124, kRocket), 127, 124},
        CutCase{"4-byte ending at 127", After(123, kRocket + "x"), 127, 127},
        CutCase{"4-byte, 3 bytes before 255", After(252, kRocket + "tail"), 255, 252},
        CutCase{"4-byte, 1 byte before 255", After(254, kRocket), 255, 254},
        CutCase{"4-byte ending at 255", After(251, kRocket + kRocket), 255, 255},
        CutCase{"3-byte, 1 byte before 255", After(254, kSun), 255, 254},
        CutCase{"3-byte, 2 bytes before 255", After(253, kSun), 255, 253},
        CutCase{"3-byte ending at 255", After(252, kSun + kSun), 255, 255},
        CutCase{"2-byte, 1 byte before 127", After(126, kE), 127, 126},
        CutCase{"2-byte ending at 127", After(125, kE + kE), 127, 127},
        CutCase{"all 2-byte", kE + kE + kE, 5, 4}, CutCase{"all 4-byte", kRocket + kRocket, 7, 4},
        CutCase{"character longer than the room", kRocket, 3, 0},
        // Garbage is cut where it is, unless it looks like a sequence.
        CutCase{"stray continuation bytes", After(10, "\x80\x80\x80\x80\x80"), 12, 12},
        CutCase{"continuation after a complete 2-byte", After(10, kE + "\x80"), 12, 12},
        CutCase{"ill-formed lead followed by continuations", After(10, "\xf8\x80\x80"), 11, 11},
        CutCase{"lead with more continuations than it takes", After(10, "\xc3\x80\x80\x80"), 12, 12},
        CutCase{"overlong form treated as a sequence", After(10, "\xc0\xaf"), 11, 10},
        CutCase{"only continuation bytes", "\x80\x80\x80\x80\x80\x80", 4, 4},
        CutCase{"lead before a non-continuation", After(10, "\xe6" "abc"), 11, 11},
        CutCase{"zero room", kE, 0, 0}),
    [](const ::testing::TestParamInfo<CutCase>& param_info) { return "case" + std::to_string(param_info.index); });

// Fields copied with the cut always hold a terminated prefix that ends on a
// character boundary, for every length around the field's size.
TEST(Utf8CutCopyTest, FieldsHoldWholeCharactersAtEveryLength) {
  // Each character length is tried with filler from 100 to 139 and two copies of the character, so
  // the cut at the field's 127 usable bytes falls before, inside and after the characters.
  for (const std::string& character : {kE, kSun, kRocket}) {
    for (std::size_t filler = 100; filler < 140; ++filler) {
      const std::string text = After(filler, character + character);
      char field[128];
      const std::size_t kept = CopyUtf8Cut(field, text);
      // One byte is always left for the terminator, so kept is at most 127.
      ASSERT_LT(kept, sizeof(field));
      EXPECT_EQ(field[kept], '\0');
      EXPECT_EQ(std::string_view(field, kept), std::string_view(text).substr(0, kept));
      EXPECT_TRUE(IsStrictUtf8(std::string_view(field, kept))) << "filler " << filler;
      // Nothing more is dropped than the split character's first bytes.
      EXPECT_GT(kept + character.size(), std::min<std::size_t>(text.size(), sizeof(field) - 1));
    }
  }
}

// The validator the fuzz tests rely on must itself tell good from bad.
TEST(StrictJsonTest, AcceptsValidAndRejectsInvalidText) {
  // Each row pairs a text with whether the checker must accept it. The invalid rows cover
  // duplicate keys, leading zeros, a bare trailing dot, raw control bytes, lone surrogate escapes,
  // raw ill-formed UTF-8, trailing content and empty input. The escaped surrogate pair in the
  // second row must pass.
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"\u00e9\"\\\/\b\f\n\r\t"},"e":-0.5e+10})", true},
      {"\"\xf0\x9f\x9a\x80 \\ud83d\\ude80\"", true},
      {R"({"a":1,})", false},
      {R"({"a":1,"a":2})", false},
      {R"([1,2)", false},
      {R"({"a":NaN})", false},
      {R"({"a":Infinity})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {"\"tab\there\"", false},
      {"\"nl\nhere\"", false},
      {R"("\x")", false},
      {R"("\ud800")", false},
      {R"("\udc00")", false},
      {"\"\xff\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xf0\x9f\x9a\"", false},
      {R"({"a":1} {})", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) {
    // The checker returns an empty string only for valid text, and a description of the fault
    // otherwise.
    EXPECT_EQ(StrictJson::Check(text).empty(), valid) << text;
  }
}

}  // namespace
}  // namespace kovra
