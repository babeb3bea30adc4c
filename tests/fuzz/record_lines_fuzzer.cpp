// libFuzzer entry point for the record writers' fuzz body.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "logging/record_format_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kovra::testing::FuzzInput input(data, size);
  // Each input is checked on its own, with nothing kept between calls. A non-empty result names
  // the fault; printing it and calling abort() makes libFuzzer record the input as a crash.
  const std::string problem = kovra::fuzz::FuzzOneLine(input);
  if (!problem.empty()) {
    std::fputs(problem.c_str(), stderr);
    std::fputs("\n", stderr);
    std::abort();
  }
  return 0;
}
