#pragma once

// The fixture the log channel tests share: options for a channel under a
// temporary folder, and debug output switched back off after each test.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "logging/console.h"
#include "logging/logger.h"
#include "logging/temp_dir.h"

namespace kovra::testing {

inline LoggerOptions ChannelOptions(std::string base, std::uint64_t rotate = 67'108'864, bool flush = false) {
  LoggerOptions options;
  options.base_path = std::move(base);
  options.rotate_bytes = rotate;
  options.flush_every_line = flush;
  return options;
}

class ChannelTest : public ::testing::Test {
 protected:
  ~ChannelTest() override { SetDebugOutput(false); }
  TempDir dir_;
};

}  // namespace kovra::testing
