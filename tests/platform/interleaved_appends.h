#pragma once

// What the tests of several processes appending to one file share: the lines
// each writer appends, and the check that the file holds every line whole.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "logging/temp_dir.h"

namespace kovra::testing {

constexpr int kAppendLines = 200;

// The lines writer `who` appends: long ones (longer than any write buffer)
// and short ones in turn, each naming its writer and number.
inline std::vector<std::string> AppendLinesOf(char who) {
  std::vector<std::string> lines;
  for (int i = 0; i < kAppendLines; ++i) {
    const std::size_t size = i % 2 == 0 ? 200 * 1024 : 100 + static_cast<std::size_t>(i);
    std::string line(1, who);
    line += std::to_string(i);
    line += ':';
    line.append(size, who);
    lines.push_back(std::move(line));
  }
  return lines;
}

// The file at `path` holds exactly the lines of `writers`, each whole: never
// with another writer's bytes inside it.
inline void ExpectWholeLinesOf(const std::string& path, std::string_view writers) {
  std::set<std::string> expected;
  for (char c : writers) {
    for (std::string& line : AppendLinesOf(c)) expected.insert(std::move(line));
  }
  const std::string text = ReadFile(path);
  std::size_t whole = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(expected.count(text.substr(at, end - at)), 1u) << "a line with foreign bytes at offset " << at;
    ++whole;
    at = end + 1;
  }
  EXPECT_EQ(whole, writers.size() * kAppendLines);
}

}  // namespace kovra::testing
