#pragma once

// What a fuzz body reads its input through. A body reads typed values from a
// FuzzInput (bytes in, zeros once they run out) and returns what it found
// wrong, empty when nothing; fuzz_driver.h feeds it seeded random bytes in
// the test suite, and a libFuzzer target (tests/fuzz) feeds it its own.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace kovra::testing {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t Remaining() const { return size_ - pos_; }

  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool Bool() { return (Byte() & 1) != 0; }

  // 0 .. n-1 (0 when n is 0).
  std::size_t Below(std::size_t n) {
    if (n == 0) return 0;
    return static_cast<std::size_t>(Int<std::uint32_t>() % n);
  }

  // Raw bytes, or now and then an edge value of the type.
  template <std::integral T>
  T Int() {
    const std::uint8_t pick = Byte();
    if (pick < 8) {
      switch (pick) {
        case 0: return T{0};
        case 1: return T{1};
        case 2: return static_cast<T>(-1);
        case 3: return std::numeric_limits<T>::max();
        case 4: return std::numeric_limits<T>::min();
        case 5: return static_cast<T>(std::numeric_limits<T>::max() - 1);
        case 6: return static_cast<T>(std::numeric_limits<T>::min() + 1);
        default: break;
      }
    }
    T value{};
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      value = static_cast<T>(static_cast<std::make_unsigned_t<T>>(value) << 8 | Byte());
    }
    return value;
  }

  // Any bit pattern: NaNs, infinities and subnormals included.
  float Float() {
    const auto bits = Int<std::uint32_t>();
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  }
  double Double() {
    const auto bits = Int<std::uint64_t>();
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  }

  // Up to `max_bytes` bytes of text built from pieces a writer finds hard:
  // ASCII, controls, quotes and backslashes, well-formed characters of every
  // length, and ill-formed UTF-8 of every kind, or plain random bytes.
  std::string Text(std::size_t max_bytes) {
    std::string text;
    const std::size_t target = Below(max_bytes + 1);
    while (text.size() < target && Remaining() > 0) {
      switch (Byte() % 12) {
        case 0: case 1: case 2: text.push_back(static_cast<char>(0x20 + Byte() % 0x5F)); break;
        case 3: text.push_back(static_cast<char>(Byte() % 0x20)); break;
        case 4: text.push_back("\"\\/\x7f"[Byte() % 4]); break;
        case 5: AppendCodePoint(text, 0x80 + Below(0x800 - 0x80)); break;
        case 6: {
          std::uint32_t cp = 0x800 + static_cast<std::uint32_t>(Below(0x10000 - 0x800));
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          AppendCodePoint(text, cp);
          break;
        }
        case 7: AppendCodePoint(text, 0x10000 + Below(0x110000 - 0x10000)); break;
        case 8: {
          static const char* const kBad[] = {"\x80", "\xbf", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf",
                                             "\xed\xa0\x80", "\xed\xbf\xbf", "\xf0\x80\x80\xaf",
                                             "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xfe", "\xff",
                                             "\xc3", "\xe6\x97", "\xf0\x9f\x9a"};
          text += kBad[Below(sizeof(kBad) / sizeof(kBad[0]))];
          break;
        }
        default: text.push_back(static_cast<char>(Byte())); break;
      }
    }
    return text;
  }

 private:
  static void AppendCodePoint(std::string& text, std::size_t cp) {
    if (cp < 0x80) {
      text.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      text.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      text.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      text.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace kovra::testing
