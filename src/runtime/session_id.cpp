#include "runtime/session_id.h"

#include "platform/random.h"

namespace kovra {

std::string SessionIdFromBytes(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<std::uint8_t, 16> b = bytes;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[b[i] >> 4]);
    id.push_back(kHex[b[i] & 0x0f]);
  }
  return id;
}

std::string GenerateSessionId() {
  std::array<std::uint8_t, 16> bytes{};
  RandomBytes(bytes.data(), bytes.size());
  return SessionIdFromBytes(bytes);
}

}  // namespace kovra
