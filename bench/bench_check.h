#pragma once
// How a benchmark stops when what it would time is not what a program does,
// and its `--setup_check` mode: each benchmark run once, for one iteration,
// with the checks it makes before timing and no figures (ctest runs every
// benchmark so).

#include <benchmark/benchmark.h>
#include <stdlib.h>  // mkdtemp

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kovra_bench_commit.h"

namespace kovra::bench {

// The process's scratch folder, made on first use, in memory where the
// machine has one, so the disk does not set the pace; the caller removes it.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (root / "kovra-bench-XXXXXX").string();
    return std::string(::mkdtemp(pattern.data()));
  }();
  return dir;
}

// Ends the run: what a benchmark would time is not what a program does.
[[noreturn]] inline void SetupFailed(std::string_view benchmark, std::string_view why) {
  std::fprintf(stderr, "\n%.*s: set-up check failed: %.*s\n", static_cast<int>(benchmark.size()), benchmark.data(),
               static_cast<int>(why.size()), why.data());
  std::fflush(nullptr);
  std::_Exit(1);
}

// Google Benchmark's set-up, shared by our benchmarks' main: the arguments
// without `--setup_check`, the measured commit in the output's context.
// `check` says whether `--setup_check` was given: then each benchmark runs
// once, for one iteration, with its checks, and the caller prints no figures.
// False when an argument is unknown (Google Benchmark has said which).
inline bool InitializeBenchmarks(int argc, char** argv, bool& check) {
  // One iteration of each benchmark is more than the least time asked.
  static char one_iteration[] = "--benchmark_min_time=0.000000001";
  // Google Benchmark keeps pointers into the arguments for the whole run.
  static std::vector<char*> args;
  args.clear();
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
  int count = static_cast<int>(args.size()) - 1;
  benchmark::AddCustomContext("kovra_commit", KOVRA_BENCH_COMMIT);
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

}  // namespace kovra::bench
