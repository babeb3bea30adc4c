#pragma once

// The loop that runs a fuzz body in the test suite. RunFuzz feeds it random
// byte strings: a fixed number of them by default; for KOVRA_FUZZ_SECONDS
// seconds when that is set, for long manual runs. The base seed is
// KOVRA_FUZZ_SEED, else drawn from the clock and printed, so a run that
// crashes can be repeated; a failure names the seed of its one input
// (KOVRA_FUZZ_INPUT_SEED replays just that input).

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace kovra::testing {

inline std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// Runs `body` (std::string(FuzzInput&)) on random inputs of up to
// `max_input_bytes`, `iterations` of them unless KOVRA_FUZZ_SECONDS asks for a
// timed run; stops at the first input the body finds fault with.
template <typename Body>
void RunFuzz(const char* what, std::size_t iterations, std::size_t max_input_bytes, Body body) {
  const std::uint64_t seconds = EnvNumber("KOVRA_FUZZ_SECONDS", 0);
  const std::uint64_t seed = EnvNumber(
      "KOVRA_FUZZ_SEED", static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::uint64_t replay = EnvNumber("KOVRA_FUZZ_INPUT_SEED", 0);
  std::printf("[fuzz] %s: seed %llu, %s\n", what, static_cast<unsigned long long>(seed),
              replay != 0 ? "one replayed input" : seconds > 0 ? "timed run" : "fixed count");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::mt19937_64 seeds(seed);
  std::vector<std::uint8_t> data;
  std::size_t done = 0;
  for (;; ++done) {
    if (replay != 0 ? done == 1 : seconds > 0 ? std::chrono::steady_clock::now() >= deadline : done == iterations) {
      break;
    }
    const std::uint64_t input_seed = replay != 0 ? replay : (seeds() | 1);
    std::mt19937_64 bytes(input_seed);
    data.resize(static_cast<std::size_t>(bytes() % (max_input_bytes + 1)));
    for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(bytes());
    FuzzInput input(data.data(), data.size());
    const std::string problem = body(input);
    if (!problem.empty()) {
      ADD_FAILURE() << what << ": " << problem << "\n(replay with KOVRA_FUZZ_INPUT_SEED=" << input_seed << ")";
      return;
    }
  }
  std::printf("[fuzz] %s: %zu inputs, no fault found\n", what, done);
}

}  // namespace kovra::testing
