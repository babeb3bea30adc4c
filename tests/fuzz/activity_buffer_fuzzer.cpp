// libFuzzer entry point for the activity-buffer fuzz body: one started
// backend on the simulated platform for the whole run.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "monitor/activity_buffer_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* fuzz = new kovra::monitor::fuzz::ActivityBufferFuzz;  // lives until the process ends
  kovra::testing::FuzzInput input(data, size);
  const std::string problem = fuzz->OneInput(input);
  if (!problem.empty()) {
    std::fputs(problem.c_str(), stderr);
    std::fputs("\n", stderr);
    std::abort();
  }
  return 0;
}
