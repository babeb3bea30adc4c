#pragma once
// What the monitor benchmarks share: a scratch folder (in memory where the
// machine has one, so the disk does not set the pace) and a kernel loaded on
// a fresh simulated platform.

#include <cuda.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kovra_sim/control.h"

namespace kovra::monitor::bench {

// The process's scratch folder, made on first use; the caller removes it.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (root / "kovra-monitor-bench-XXXXXX").string();
    return std::string(::mkdtemp(pattern.data()));
  }();
  return dir;
}

// Resets the simulated platform and loads "bench_kernel" (1 us long).
inline CUfunction PrepareKernel() {
  sim::Reset();
  sim::FunctionDesc fn;
  fn.name = "bench_kernel";
  fn.duration_ns = 1000;
  CUmodule mod = nullptr;
  if (sim::LoadModule({{fn}, true}, &mod) != CUDA_SUCCESS) std::abort();
  return sim::FindFunction("bench_kernel");
}

}  // namespace kovra::monitor::bench
