#pragma once

// A small strict JSON reader for tests: checks that a log line is exactly one
// valid JSON object and gives back its members in file order, with strings
// decoded, so tests can compare key order and round-trip escaped text.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::testing {

struct JsonMember;

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  std::string text;  // number spelling, decoded string, "true"/"false"
  std::vector<JsonValue> items;     // array
  std::vector<JsonMember> members;  // object, in order

  std::vector<std::string> Keys() const;
  // Spelling of a member's value (decoded for strings); "<missing>" when the
  // object has no such member.
  std::string Text(std::string_view key) const;
};

// A named struct rather than std::pair: a pair holding the still-incomplete
// JsonValue is rejected by some standard libraries.
struct JsonMember {
  std::string key;
  JsonValue value;
};

inline std::vector<std::string> JsonValue::Keys() const {
  std::vector<std::string> keys;
  for (const auto& member : members) keys.push_back(member.key);
  return keys;
}

inline std::string JsonValue::Text(std::string_view key) const {
  for (const auto& member : members)
    if (member.key == key) return member.value.text;
  return "<missing>";
}

// The member named `key`; a null value when the object has no such member.
inline const JsonValue& Member(const JsonValue& object, std::string_view key) {
  static const JsonValue missing;
  for (const auto& [k, v] : object.members)
    if (k == key) return v;
  return missing;
}

class JsonReader {
 public:
  // The whole text must be one value with nothing around it (no blanks).
  static std::optional<JsonValue> Parse(std::string_view text) {
    JsonReader reader(text);
    JsonValue value;
    if (!reader.Value(value) || reader.pos_ != text.size()) return std::nullopt;
    return value;
  }

 private:
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Value(JsonValue& out) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') return Object(out);
    if (c == '[') return Array(out);
    if (c == '"') {
      out.kind = JsonValue::Kind::kString;
      return String(out.text);
    }
    if (Literal("true")) return Set(out, JsonValue::Kind::kBool, "true");
    if (Literal("false")) return Set(out, JsonValue::Kind::kBool, "false");
    if (Literal("null")) return Set(out, JsonValue::Kind::kNull, "null");
    return Number(out);
  }
  static bool Set(JsonValue& out, JsonValue::Kind kind, std::string text) {
    out.kind = kind;
    out.text = std::move(text);
    return true;
  }

  bool Object(JsonValue& out) {
    out.kind = JsonValue::Kind::kObject;
    ++pos_;
    if (Eat('}')) return true;
    do {
      std::string key;
      JsonValue value;
      if (!Peek('"') || !String(key) || !Eat(':') || !Value(value)) return false;
      out.members.push_back({std::move(key), std::move(value)});
    } while (Eat(','));
    return Eat('}');
  }

  bool Array(JsonValue& out) {
    out.kind = JsonValue::Kind::kArray;
    ++pos_;
    if (Eat(']')) return true;
    do {
      JsonValue value;
      if (!Value(value)) return false;
      out.items.push_back(std::move(value));
    } while (Eat(','));
    return Eat(']');
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Decodes \u escapes below 0x100 back to their byte: that is all our writer
  // produces, and it keeps non-UTF-8 input round-trippable in tests.
  bool String(std::string& out) {
    ++pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (pos_ + 4 > text_.size()) return false;
          int code = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = HexDigit(text_[pos_++]);
            if (d < 0) return false;
            code = code * 16 + d;
          }
          if (code > 0xFF) return false;
          out.push_back(static_cast<char>(code));
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  bool Number(JsonValue& out) {
    const std::size_t start = pos_;
    Eat('-');
    if (Eat('0')) {
    } else if (!Digits()) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return Set(out, JsonValue::Kind::kNumber, std::string(text_.substr(start, pos_ - start)));
  }
  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace kovra::testing
