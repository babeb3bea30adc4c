#pragma once

#include <cstdint>
#include <string>

namespace kovra {

// A random version-4 UUID text (36 characters, lowercase 8-4-4-4-12 groups),
// new for every session.
std::string GenerateSessionId();

// The same text, drawn from an MT19937 seeded with `seed`; GenerateSessionId
// seeds it from the system's random source.
std::string SessionIdFromSeed(std::uint32_t seed);

}  // namespace kovra
