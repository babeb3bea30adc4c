#pragma once
// What the benchmarks of the simulated platform share: a kernel loaded on a
// fresh simulated platform with the handles a real program launches it by,
// and the checks every benchmark makes before it times anything: a set-up
// the platform refuses, or launches whose records come out incomplete, stop
// the run with a message instead of timing the failure.
//
// `--setup_check` (see bench_check.h) runs each benchmark once, for one
// iteration, with these checks and nothing else: ctest runs every benchmark
// that way.

#include <cuda.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_check.h"
#include "kovra_sim/control.h"

namespace kovra::bench {

// A loaded kernel and what each API knows it by: the runtime by its host stub
// (what kernel<<<>>> and cudaLaunchKernel pass), the driver by the CUfunction.
struct BenchKernel {
  CUfunction function = nullptr;
  const void* stub = nullptr;
};

// Resets the simulated platform and loads "bench_kernel" (1 us long).
inline BenchKernel PrepareKernel(std::string_view benchmark) {
  sim::Reset();
  sim::FunctionDesc fn;
  fn.name = "bench_kernel";
  fn.duration_ns = 1000;
  CUmodule mod = nullptr;
  if (sim::LoadModule({{fn}, true}, &mod) != CUDA_SUCCESS) SetupFailed(benchmark, "the module did not load");
  BenchKernel kernel;
  kernel.function = sim::FindFunction("bench_kernel");
  kernel.stub = sim::HostFunction(kernel.function);
  if (kernel.function == nullptr || kernel.stub == nullptr) SetupFailed(benchmark, "bench_kernel has no handles");
  return kernel;
}

// The integer after `"key":` in a JSON line, or `fallback`.
inline long long JsonInt(std::string_view line, std::string_view key, long long fallback = -1) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const auto at = line.find(needle);
  if (at == std::string_view::npos) return fallback;
  return std::strtoll(line.data() + at + needle.size(), nullptr, 10);
}

inline double JsonDouble(std::string_view line, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const auto at = line.find(needle);
  return at == std::string_view::npos ? -1.0 : std::strtod(line.data() + at + needle.size(), nullptr);
}

// The kernel lines of every device file of a base path: how many, what is
// missing from the first incomplete one (API times, launch details,
// occupancy), and the records_lost lines among them.
struct KernelLines {
  std::size_t count = 0;
  std::string incomplete;  // empty: every line complete
  std::size_t loss_lines = 0;
};

inline KernelLines ReadKernelLines(const std::string& base, bool details) {
  KernelLines out;
  for (int index = 0;; ++index) {
    std::FILE* file = std::fopen((base + ".device." + std::to_string(index) + ".log").c_str(), "r");
    if (file == nullptr) break;
    std::vector<char> buffer(1 << 16);
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), file) != nullptr) {
      const std::string_view line(buffer.data());
      if (line.rfind("{\"type\":\"records_lost\"", 0) == 0) ++out.loss_lines;
      if (line.rfind("{\"type\":\"kernel_event\"", 0) != 0) continue;
      ++out.count;
      if (!out.incomplete.empty()) continue;
      const long long start = JsonInt(line, "api_start_ns");
      const long long exit = JsonInt(line, "api_exit_ns");
      if (start <= 0 || exit < start) {
        out.incomplete = "a kernel line without its API times: " + std::string(line);
      } else if (details && (line.find("\"has_details\":true") == std::string_view::npos ||
                             JsonInt(line, "max_active_blocks") <= 0 || JsonDouble(line, "occupancy") <= 0.0)) {
        out.incomplete = "a kernel line without launch details or occupancy: " + std::string(line);
      }
    }
    std::fclose(file);
  }
  return out;
}

// Fails the run unless the files of `base` hold `expected` kernel lines (at
// least one), each complete, and no loss.
inline void RequireCompleteKernelLines(std::string_view benchmark, const std::string& base, std::size_t expected,
                                       bool details = true) {
  const KernelLines lines = ReadKernelLines(base, details);
  if (!lines.incomplete.empty()) SetupFailed(benchmark, lines.incomplete);
  if (lines.loss_lines != 0) SetupFailed(benchmark, "the session lost records (records_lost lines in " + base + ")");
  if (lines.count != expected || expected == 0) {
    SetupFailed(benchmark, "expected " + std::to_string(expected) + " kernel lines in " + base + ", found " +
                               std::to_string(lines.count));
  }
}

// A base path in the scratch folder whose files are gone: a benchmark runs
// several times, and each run checks the lines of its own session.
inline std::string FreshBase(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator(ScratchDir())) {
    if (entry.path().filename().string().rfind(name + ".", 0) == 0) std::filesystem::remove(entry.path());
  }
  return ScratchDir() + "/" + name;
}

}  // namespace kovra::bench
