#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kovra {

// A random version-4 UUID text (36 characters, lowercase 8-4-4-4-12 groups),
// new for every session.
std::string GenerateSessionId();

// The same text for 16 given bytes: their 122 free bits, with the version
// (4) and variant (10) bits set. GenerateSessionId draws all 16 from the
// system's random source, so two processes sharing a log directory, or a run
// of thousands of ranks, do not meet the same id.
std::string SessionIdFromBytes(const std::array<std::uint8_t, 16>& bytes);

}  // namespace kovra
