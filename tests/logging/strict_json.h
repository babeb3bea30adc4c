#pragma once

// A strict JSON validator for tests that feed the writers arbitrary input:
// the text must be valid UTF-8 throughout and exactly one JSON value by
// RFC 8259 (no NaN or Infinity, no raw control characters in strings, only
// the defined escapes, \u surrogates in pairs, no duplicate keys in an
// object). It builds nothing, so it can run on millions of lines.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "logging/utf8_reference.h"

namespace kovra::testing {

class StrictJson {
 public:
  // Empty when `text` is one valid JSON value, else what is wrong and where.
  static std::string Check(std::string_view text) {
    if (!IsStrictUtf8(text)) return "not valid UTF-8";
    StrictJson json(text);
    json.Blank();
    if (!json.Value(0)) return json.error_;
    json.Blank();
    if (json.pos_ != text.size()) return json.Fail("text after the value");
    return {};
  }

 private:
  static constexpr int kMaxDepth = 64;

  explicit StrictJson(std::string_view text) : text_(text) {}

  std::string Fail(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " at byte " + std::to_string(pos_);
    return error_;
  }
  bool Failed(const char* what) {
    Fail(what);
    return false;
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  bool Eat(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void Blank() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++pos_;
  }

  bool Value(int depth) {
    if (depth > kMaxDepth) return Failed("nesting too deep");
    if (AtEnd()) return Failed("value expected");
    switch (Peek()) {
      case '{': return Object(depth);
      case '[': return Array(depth);
      case '"': {
        std::string ignored;
        return String(ignored);
      }
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }

  bool Word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return Failed("unknown word");
    pos_ += word.size();
    return true;
  }

  bool Object(int depth) {
    ++pos_;
    Blank();
    if (Eat('}')) return true;
    std::vector<std::string> keys;
    do {
      Blank();
      std::string key;
      if (Peek() != '"') return Failed("key expected");
      if (!String(key)) return false;
      for (const std::string& seen : keys)
        if (seen == key) return Failed("duplicate key");
      keys.push_back(std::move(key));
      Blank();
      if (!Eat(':')) return Failed("':' expected");
      Blank();
      if (!Value(depth + 1)) return false;
      Blank();
    } while (Eat(','));
    return Eat('}') || Failed("'}' expected");
  }

  bool Array(int depth) {
    ++pos_;
    Blank();
    if (Eat(']')) return true;
    do {
      Blank();
      if (!Value(depth + 1)) return false;
      Blank();
    } while (Eat(','));
    return Eat(']') || Failed("']' expected");
  }

  bool Hex4(unsigned& code) {
    if (text_.size() - pos_ < 4) return Failed("short \\u escape");
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
      else return Failed("bad hex digit");
      code = code * 16 + digit;
    }
    return true;
  }

  // The raw (still escaped) text of a string, for key comparison.
  bool String(std::string& raw) {
    const std::size_t start = ++pos_;
    while (!AtEnd()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        raw.assign(text_.substr(start, pos_ - start));
        ++pos_;
        return true;
      }
      if (c < 0x20) return Failed("raw control character in a string");
      ++pos_;
      if (c != '\\') continue;
      if (AtEnd()) break;
      const char e = text_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return Failed("lone low surrogate");
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (!Eat('\\') || !Eat('u') || !Hex4(low) || low < 0xDC00 || low > 0xDFFF)
              return Failed("high surrogate without its low half");
          }
          break;
        }
        default: return Failed("unknown escape");
      }
    }
    return Failed("unterminated string");
  }

  bool Digits() {
    const std::size_t start = pos_;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool Number() {
    Eat('-');
    if (!Eat('0') && !Digits()) return Failed("number expected");
    if (Eat('.') && !Digits()) return Failed("digits expected after '.'");
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return Failed("exponent digits expected");
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace kovra::testing
