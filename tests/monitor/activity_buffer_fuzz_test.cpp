// The activity-buffer fuzz body run over seeded random inputs: a fixed number
// in the suite, longer with KOVRA_FUZZ_SECONDS (see fuzz_driver.h).

#include <gtest/gtest.h>

#include "fuzz_driver.h"
#include "monitor/activity_buffer_fuzz.h"

namespace kovra::monitor::fuzz {
namespace {

TEST(ActivityBufferFuzzTest, HostileBuffersNeverBreakTheWalk) {
  ActivityBufferFuzz fuzz;
  ASSERT_TRUE(fuzz.Started());
  kovra::testing::RunFuzz("activity buffers", 3000, 2 * kMaxBuffer,
                   [&fuzz](FuzzInput& in) { return fuzz.OneInput(in); });
  fuzz.PrintReach();
}

}  // namespace
}  // namespace kovra::monitor::fuzz
