#include "runtime/session_id.h"

#include <random>

#include "platform/random.h"

namespace kovra {

std::string SessionIdFromSeed(std::uint32_t seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::mt19937 generator(seed);
  std::string id;
  id.reserve(36);
  // Each digit is the top nibble of the next output.
  auto digits = [&](int count) {
    for (int i = 0; i < count; ++i) id.push_back(kHex[generator() >> 28]);
  };
  digits(8);
  id.push_back('-');
  digits(4);
  id += "-4";
  digits(3);
  id.push_back('-');
  id.push_back(kHex[8 + (generator() >> 30)]);  // variant: 8, 9, a or b
  digits(3);
  id.push_back('-');
  digits(12);
  return id;
}

std::string GenerateSessionId() { return SessionIdFromSeed(RandomUInt32()); }

}  // namespace kovra
