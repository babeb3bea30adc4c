#pragma once
// How a benchmark stops when what it would time is not what a program does,
// and its `--setup_check` mode: each benchmark run once, for one iteration,
// with the checks it makes before timing and no figures (ctest runs every
// benchmark so).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace kovra::bench {

// Ends the run: what a benchmark would time is not what a program does.
[[noreturn]] inline void SetupFailed(std::string_view benchmark, std::string_view why) {
  std::fprintf(stderr, "\n%.*s: set-up check failed: %.*s\n", static_cast<int>(benchmark.size()), benchmark.data(),
               static_cast<int>(why.size()), why.data());
  std::fflush(nullptr);
  std::_Exit(1);
}

// The arguments for Google Benchmark, without `--setup_check`; `check` says
// whether it was given: then each benchmark runs once, for one iteration,
// with its checks, and the caller prints no figures.
inline std::vector<char*> BenchmarkArgs(int argc, char** argv, bool& check) {
  // One iteration of each benchmark is more than the least time asked.
  static char one_iteration[] = "--benchmark_min_time=0.000000001";
  std::vector<char*> args;
  check = false;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--setup_check") == 0) {
      check = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (check) args.push_back(one_iteration);
  args.push_back(nullptr);
  return args;
}

}  // namespace kovra::bench
