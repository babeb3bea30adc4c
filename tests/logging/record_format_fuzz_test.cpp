// The record writers' fuzz body run over seeded random inputs: a fixed number
// in the suite, longer with KOVRA_FUZZ_SECONDS (see fuzz_driver.h).

#include <gtest/gtest.h>

#include "fuzz_driver.h"
#include "logging/record_format_fuzz.h"

namespace kovra::fuzz {
namespace {

TEST(RecordFormatFuzzTest, EveryLineIsOneValidJsonObjectInValidUtf8) {
  kovra::testing::RunFuzz("record lines", 10000, 4096, FuzzOneLine);
}

}  // namespace
}  // namespace kovra::fuzz
