// What profiling costs a user scope, on the simulated platform.
//
// OutermostScope: one outermost scope opened and closed in a running session,
// with profiling on and n PC records waiting to be collected at the close
// (n = 1k, 10k, 65k), against the same scope with profiling off, measured in
// the same run. The kernels that leave the records run with the clock paused,
// so only the scope's own work is timed: with profiling on that is configuring
// and starting PC sampling at the open, and at the close stopping it, fetching,
// naming and locating every (instruction, stall reason), handing each to the
// event ring, and flushing the SASS counts of the same instructions. After the
// run a table gives, per n and for wall and processor time: time per record =
// (on - off) / n, and the ratio on / off.
//
// ScopeCycleMemory: bytes held by the PC-sampling buffers and the cubin store
// after 1 and after 100 scope cycles that each load the same module again and
// run it; the figure must not grow. buffer_moves counts the cycles after which
// the PC records sat at another address than after the first: it must be 0
// (the buffers are made once and reused, not made again at the same size).
//
// SourceFileLines: the "sourceFile is ..." line collection prints for every
// located sample, n lines written one write (and flush) per line, as
// collection used to, against the same bytes gathered and written once per
// fetch, as it does now. After the run: time per line of each and the ratio
// batched / per line.
//
// LargeKernelScopeClose: the close of one scope around one kernel of n SASS
// instructions (n = 1k, 8k, 50k; grid 512 x 256, 3 ms, profiling on, stacks
// off). The close flushes one SASS record per instruction and tens of
// thousands of PC records, each located in source. Every timed close is the
// first for its kernel (a module of its own, loaded in the session), so
// every instruction's source position is looked up and none comes from an
// earlier close. Before timing, one untimed close must have written a
// located SASS record for every instruction and located PC samples; after
// the run every close's records must be in the files, without losses. After
// the run a table gives time per instruction (wall, and processor time of the
// closing thread), and each n's figure against n = 1k's: it must stay flat.
//
// CollectionThroughput: the profiling thread's work for one outermost scope
// that closes with n PC records waiting (n = 10k, 65k): waiting for the
// device, fetching, naming and locating every sample, formatting and writing
// its profile_sample line (and the SASS counts' lines), and the "sourceFile
// is" console lines; timed from the close until the thread has finished.
// Against it, in the same run: the same profile_sample lines, read back from
// the files, written one fwrite per line into a buffered file in the same
// directory. Before any figure, the lines are checked complete: every line
// whole, and the PC samples they count equal to those the platform took.
// Counters: ns_per_line of each, and throughput_vs_fwrite = fwrite's time /
// the profiling thread's (1 = as fast as buffered fwrite of the same bytes),
// in wall time and in the process's processor time (cpu_ prefix; the program
// thread waits meanwhile, so it is the profiling thread's, the steadier
// figure on a loaded machine).
//
// Collection writes "sourceFile is ..." to standard output for every located
// sample whatever the debug switch says, so the figures go to standard error:
//   profiling_bench > /dev/null
// (the cost of a write depends on where standard output goes: /dev/null, a
// file or a pipe).

#include <benchmark/benchmark.h>
#include <cupti.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <system_error>

#include "bench_check.h"
#include "kovra_sim/control.h"
#include "monitor/activity_buffers.h"
#include "monitor/cupti_backend.h"
#include "monitor/event_ring.h"
#include "platform/console.h"
#include "profiling/profiler.h"
#include "runtime/options.h"
#include "runtime/runtime.h"
#include "runtime/user_scope.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// A small kernel launched many times: each launch leaves one PC record per
// instruction, and correlating an instruction reads the whole module image, so
// a small image keeps the platform's own share of the figure small.
constexpr std::uint32_t kInstructions = 16;

std::string ScratchDir() {
  static const std::string dir = [] {
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (root / "kovra-prof-bench-XXXXXX").string();
    return std::string(::mkdtemp(pattern.data()));
  }();
  return dir;
}

sim::ModuleDesc BenchModule() {
  sim::ModuleDesc module;
  sim::FunctionDesc function;
  function.name = "bench_kernel";
  function.instruction_count = kInstructions;
  function.source_file = "bench/kernel.cu";
  module.functions.push_back(function);
  return module;
}

// 28 busy multiprocessors for 1 ms draw samples at every instruction.
void LaunchForRecords(std::int64_t records) {
  for (std::int64_t left = records; left > 0; left -= kInstructions) {
    sim::LaunchDesc launch;
    launch.kernel = "bench_kernel";
    launch.grid = {28, 1, 1};
    launch.block = {256, 1, 1};
    launch.duration_ns = 1'000'000;
    if (sim::LaunchKernel(launch) != 0) bench::SetupFailed("profiling_bench", "the platform refused a launch");
  }
  sim::Synchronize();
}

void OutermostScope(benchmark::State& state) {
  const bool profiling = state.range(0) != 0;
  const std::int64_t records = state.range(1);
  sim::Reset(11);
  InitOptions options;
  options.app_name = "bench";
  options.log_path = ScratchDir() + "/run";
  options.enable_profiling = profiling;
  options.enable_stack_trace = false;
  if (!Init(options)) bench::SetupFailed("OutermostScope", "init refused to start a session");
  CUmodule module = nullptr;
  if (sim::LoadModule(BenchModule(), &module) != CUDA_SUCCESS) {
    bench::SetupFailed("OutermostScope", "the module did not load");
  }
  const std::uint64_t dropped_before = monitor::GlobalEventRing().DroppedCount();
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Leaves nothing to collect: keeps one-time work (the first configuration's
      // buffers) out of the figure.
      UserScope warm("warm", "");
    }
    state.ResumeTiming();
    {
      UserScope scope("step", "");
      state.PauseTiming();
      LaunchForRecords(records);
      state.ResumeTiming();
    }
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["ring_drops_per_iter"] = benchmark::Counter(
      static_cast<double>(monitor::GlobalEventRing().DroppedCount() - dropped_before),
      benchmark::Counter::kAvgIterations);
  Shutdown();
  sim::Reset();
}
BENCHMARK(OutermostScope)
    ->ArgNames({"profiling", "records"})
    ->ArgsProduct({{0, 1}, {1000, 10000, 65000}})
    ->Iterations(3)  // the paused launches dominate the wall time
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

sim::ModuleDesc LargeModule(const std::string& name, std::uint32_t instructions) {
  sim::ModuleDesc module;
  sim::FunctionDesc function;
  function.name = name;
  function.instruction_count = instructions;
  function.source_file = "bench/big.cu";
  module.functions.push_back(function);
  return module;
}

void LaunchLarge(const std::string& name) {
  sim::LaunchDesc launch;
  launch.kernel = name;
  launch.grid = {512, 1, 1};
  launch.block = {256, 1, 1};
  launch.duration_ns = 3'000'000;
  sim::LaunchKernel(launch);
  sim::Synchronize();
}

// Located records in the session's scope files: SASS records, PC samples.
struct LocatedCounts {
  std::int64_t sass = 0;
  std::int64_t pc = 0;
};
LocatedCounts CountLocated(const std::string& base) {
  LocatedCounts counts;
  const fs::path dir = fs::path(base).parent_path();
  const std::string prefix = fs::path(base).filename().string() + ".scope.";
  for (const auto& file : fs::directory_iterator(dir)) {
    if (file.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"source_file\":\"bench/big.cu\"") == std::string::npos ||
          line.find("\"source_line\":0") != std::string::npos) {
        continue;
      }
      if (line.find("\"metric_name\":\"smsp__sass_inst_executed\"") != std::string::npos) ++counts.sass;
      if (line.find("\"sample_count\":") != std::string::npos) ++counts.pc;
    }
  }
  return counts;
}

void RemoveFiles(const std::string& base) {
  const std::string prefix = fs::path(base).filename().string() + ".";
  std::error_code ignored;
  for (const auto& file : fs::directory_iterator(fs::path(base).parent_path())) {
    if (file.path().filename().string().rfind(prefix, 0) == 0) fs::remove(file.path(), ignored);
  }
}

void LargeKernelScopeClose(benchmark::State& state) {
  const auto instructions = static_cast<std::uint32_t>(state.range(0));
  sim::Reset(11);
  const std::string base = ScratchDir() + "/large" + std::to_string(instructions);
  RemoveFiles(base);
  InitOptions options;
  options.app_name = "bench";
  options.log_path = base;
  options.enable_profiling = true;
  options.enable_stack_trace = false;
  int kernels = 0;
  // One scope around one kernel met for the first time: a module of its own.
  auto cycle = [&](benchmark::State* timed) {
    const std::string name = "big_" + std::to_string(kernels++);
    CUmodule module = nullptr;
    sim::LoadModule(LargeModule(name, instructions), &module);
    {
      UserScope scope("step", "");
      LaunchLarge(name);
      if (timed != nullptr) timed->ResumeTiming();
    }
    if (timed != nullptr) timed->PauseTiming();
  };

  // What is timed must work: one untimed close in a session of its own, whose
  // shutdown writes out everything, must leave every instruction located.
  Init(options);
  cycle(nullptr);
  Shutdown();
  const LocatedCounts first = CountLocated(base);
  if (first.sass != instructions || first.pc == 0) {
    state.SkipWithError("the untimed close did not write a located record for every instruction");
    return;
  }

  Init(options);
  const std::uint64_t dropped_before = monitor::GlobalEventRing().DroppedCount();
  const std::uint64_t lookups_before = sim::SourceLookups().lookups;
  const int kernels_before = kernels;
  for (auto _ : state) {
    state.PauseTiming();
    cycle(&state);
    state.ResumeTiming();
  }
  const std::uint64_t lookups = sim::SourceLookups().lookups - lookups_before;
  const std::uint64_t drops = monitor::GlobalEventRing().DroppedCount() - dropped_before;
  Shutdown();
  const LocatedCounts all = CountLocated(base);
  const auto closes = static_cast<std::int64_t>(kernels - kernels_before);
  if (drops != 0) {
    state.SkipWithError(("the event ring lost " + std::to_string(drops) + " records of the timed closes").c_str());
  } else if (all.sass - first.sass != closes * instructions) {
    state.SkipWithError("a timed close left instructions unlocated");
  }
  state.counters["instructions"] = instructions;
  state.counters["lookups_per_close"] =
      benchmark::Counter(static_cast<double>(lookups), benchmark::Counter::kAvgIterations);
  state.counters["pc_samples_per_close"] =
      static_cast<double>(all.pc - first.pc) / static_cast<double>(std::max<std::int64_t>(closes, 1));
  RemoveFiles(base);
  sim::Reset();
}
BENCHMARK(LargeKernelScopeClose)
    ->ArgNames({"instructions"})
    ->Arg(1000)
    ->Arg(8000)
    ->Arg(50000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The session's profile_sample lines, in file order (one file: the bench
// writes far less than a rotation's worth).
std::vector<std::string> SampleLines(const std::string& base) {
  std::vector<std::string> lines;
  const fs::path dir = fs::path(base).parent_path();
  const std::string prefix = fs::path(base).filename().string() + ".scope.";
  for (const auto& file : fs::directory_iterator(dir)) {
    if (file.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::string content(static_cast<std::size_t>(fs::file_size(file.path())), '\0');
    std::ifstream in(file.path(), std::ios::binary);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    std::size_t at = 0;
    while (at < content.size()) {
      std::size_t end = content.find('\n', at);
      const bool whole = end != std::string::npos;
      if (!whole) end = content.size();
      std::string line = content.substr(at, end - at);
      if (line.rfind(R"({"type":"profile_sample")", 0) == 0) {
        // A line cut short is kept without its line feed: the check sees it.
        lines.push_back(whole ? line + '\n' : line);
      }
      at = end + 1;
    }
  }
  return lines;
}

std::int64_t ProcessCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::uint64_t SampleCount(const std::string& line) {
  const std::size_t at = line.find(R"("sample_count":)");
  if (at == std::string::npos) return 0;
  return std::stoull(line.substr(at + 15));
}

void CollectionThroughput(benchmark::State& state) {
  const std::int64_t records = state.range(0);
  sim::Reset(11);
  const std::string base = ScratchDir() + "/throughput" + std::to_string(records);
  RemoveFiles(base);
  InitOptions options;
  options.app_name = "bench";
  options.log_path = base;
  options.enable_profiling = true;
  options.enable_stack_trace = false;
  if (!Init(options)) bench::SetupFailed("CollectionThroughput", "init refused to start a session");
  CUmodule module = nullptr;
  if (sim::LoadModule(BenchModule(), &module) != CUDA_SUCCESS) {
    bench::SetupFailed("CollectionThroughput", "the module did not load");
  }
  monitor::CuptiBackend* backend = monitor::ActiveBackend();
  if (backend == nullptr || backend->profiler() == nullptr) {
    bench::SetupFailed("CollectionThroughput", "the session runs no profiler");
  }
  Profiler& profiler = *backend->profiler();
  const std::uint64_t taken_before = sim::PcSamplesTaken();
  std::chrono::nanoseconds collecting{0};
  std::int64_t collecting_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::chrono::steady_clock::time_point start;
    std::int64_t start_cpu = 0;
    {
      UserScope scope("step", "");
      LaunchForRecords(records);
      state.ResumeTiming();
      start = std::chrono::steady_clock::now();
      start_cpu = ProcessCpuNs();
    }
    profiler.WaitForCollections();
    collecting += std::chrono::steady_clock::now() - start;
    collecting_cpu += ProcessCpuNs() - start_cpu;
  }
  const std::uint64_t taken = sim::PcSamplesTaken() - taken_before;
  Shutdown();

  // What was timed must be complete before it is compared.
  const std::vector<std::string> lines = SampleLines(base);
  std::uint64_t counted = 0;
  std::size_t bytes = 0;
  for (const std::string& line : lines) {
    if (line.size() < 2 || line.compare(line.size() - 2, 2, "}\n") != 0) {
      state.SkipWithError("a profile_sample line is cut short");
      return;
    }
    counted += SampleCount(line);
    bytes += line.size();
  }
  if (lines.empty() || counted != taken) {
    state.SkipWithError(("the lines count " + std::to_string(counted) + " samples of the " +
                         std::to_string(taken) + " the platform took").c_str());
    return;
  }

  // The same bytes through buffered fwrite, one call per line.
  const std::string copy = base + ".fwrite";
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t start_cpu = ProcessCpuNs();
  std::FILE* out = std::fopen(copy.c_str(), "wb");
  if (out == nullptr) bench::SetupFailed("CollectionThroughput", "cannot open the fwrite copy");
  for (const std::string& line : lines) std::fwrite(line.data(), 1, line.size(), out);
  std::fclose(out);
  const std::chrono::nanoseconds writing = std::chrono::steady_clock::now() - start;
  const std::int64_t writing_cpu = ProcessCpuNs() - start_cpu;
  std::error_code ignored;
  fs::remove(copy, ignored);
  RemoveFiles(base);
  sim::Reset();

  const double n = static_cast<double>(lines.size());
  state.counters["lines"] = n;
  state.counters["bytes_per_line"] = static_cast<double>(bytes) / n;
  state.counters["ns_per_line"] = static_cast<double>(collecting.count()) / n;
  state.counters["fwrite_ns_per_line"] = static_cast<double>(writing.count()) / n;
  state.counters["throughput_vs_fwrite"] =
      static_cast<double>(writing.count()) / static_cast<double>(collecting.count());
  state.counters["cpu_ns_per_line"] = static_cast<double>(collecting_cpu) / n;
  state.counters["cpu_fwrite_ns_per_line"] = static_cast<double>(writing_cpu) / n;
  state.counters["cpu_throughput_vs_fwrite"] =
      static_cast<double>(writing_cpu) / static_cast<double>(collecting_cpu);
}
BENCHMARK(CollectionThroughput)
    ->ArgNames({"records"})
    ->Arg(10000)
    ->Arg(65000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

class CountingSink final : public IProfileSampleSink {
 public:
  void Push(const ProfileSample&) noexcept override { ++samples_; }
  std::uint64_t samples_ = 0;
};

void ScopeCycleMemory(benchmark::State& state) {
  sim::Reset(11);
  CountingSink sink;
  Profiler profiler(sink, 5000);
  CUpti_SubscriberHandle subscriber = nullptr;
  const CUptiResult subscribed = cuptiSubscribe(
      &subscriber,
      [](void* user, CUpti_CallbackDomain domain, CUpti_CallbackId id, const void* data) {
        if (domain == CUPTI_CB_DOMAIN_RESOURCE) static_cast<Profiler*>(user)->OnResourceCallback(id, data);
      },
      &profiler);
  if (subscribed != CUPTI_SUCCESS) bench::SetupFailed("ScopeCycleMemory", "cuptiSubscribe refused");
  cuptiEnableDomain(1, subscriber, CUPTI_CB_DOMAIN_RESOURCE);
  profiler.PrepareAtStart();
  profiler.ChoosePcSamplingInterface();
  auto held = [&] { return profiler.PcSampling().BufferBytes() + profiler.Cubins().ImageBytes(); };
  auto cycle = [&] {
    CUmodule module = nullptr;
    if (sim::LoadModule(BenchModule(), &module) != CUDA_SUCCESS) {
      bench::SetupFailed("ScopeCycleMemory", "the module did not load");
    }
    profiler.OnScopeStart();
    LaunchForRecords(1000);
    profiler.OnScopeStop();
    sim::UnloadModule(module);
  };
  double after_first = 0;
  double after_hundred = 0;
  int buffer_moves = 0;
  for (auto _ : state) {
    cycle();
    after_first = static_cast<double>(held());
    const void* records = profiler.PcSampling().BufferAddress();
    for (int i = 1; i < 100; ++i) {
      cycle();
      if (profiler.PcSampling().BufferAddress() != records) ++buffer_moves;
    }
    after_hundred = static_cast<double>(held());
  }
  state.counters["bytes_after_1"] = after_first;
  state.counters["bytes_after_100"] = after_hundred;
  state.counters["growth_ratio"] = after_first > 0 ? after_hundred / after_first : 0;
  state.counters["buffer_moves"] = buffer_moves;
  state.counters["samples"] = static_cast<double>(sink.samples_);
  cuptiUnsubscribe(subscriber);
  profiler.FreeBuffers();
  sim::Reset();
}
BENCHMARK(ScopeCycleMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// n "sourceFile is" lines, as one fetch of n located samples prints them.
void SourceFileLines(benchmark::State& state) {
  const bool batched = state.range(0) != 0;
  const auto lines = static_cast<std::size_t>(state.range(1));
  const std::string file = "bench/kernel.cu";
  std::string batch;
  for (auto _ : state) {
    for (std::size_t i = 0; i < lines; ++i) {
      if (batched) {
        batch += "sourceFile is ";
        batch += file;
        batch += '\n';
      } else {
        std::string line = "sourceFile is ";
        line += file;
        line += '\n';
        WriteConsole(ConsoleStream::kOut, line);
      }
    }
    if (batched) {
      WriteConsole(ConsoleStream::kOut, batch);
      batch.clear();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(SourceFileLines)->ArgNames({"batched", "lines"})->ArgsProduct({{0, 1}, {1000}});

// Per record and on / off ratios from the OutermostScope runs.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_name.function_name == "SourceFileLines" && run.run_type == Run::RT_Iteration) {
        const bool batched = run.run_name.args.find("batched:1") != std::string::npos;
        const double lines = run.counters.at("lines").value;
        (batched ? batched_ns_per_line_ : per_line_ns_per_line_) = run.GetAdjustedCPUTime() / lines;
        continue;
      }
      if (run.run_name.function_name == "LargeKernelScopeClose" && run.run_type == Run::RT_Iteration) {
        if (run.error_occurred) continue;  // what it timed did not work: no figure
        const double n = run.counters.at("instructions").value;
        large_[static_cast<std::int64_t>(n)] = {run.GetAdjustedRealTime() * 1e6 / n,
                                                run.GetAdjustedCPUTime() * 1e6 / n};
        continue;
      }
      if (run.run_name.function_name != "OutermostScope" || run.run_type != Run::RT_Iteration) continue;
      const std::string& args = run.run_name.args;
      const bool on = args.find("profiling:1") != std::string::npos;
      const auto records = static_cast<std::int64_t>(run.counters.at("records").value);
      // Milliseconds of wall time and of the scope thread's processor time:
      // on a loaded machine the second is the steadier figure.
      (on ? on_ : off_)[records] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::fprintf(stderr, "%8s %6s %12s %12s %12s %10s\n", "records", "clock", "off ms", "on ms",
                 "us/record", "on/off");
    for (const auto& [records, on] : on_) {
      const auto off = off_.find(records);
      if (off == off_.end()) continue;
      const double n = static_cast<double>(records);
      std::fprintf(stderr, "%8lld %6s %12.3f %12.3f %12.3f %10.0f\n", static_cast<long long>(records), "wall",
                   off->second.wall, on.wall, (on.wall - off->second.wall) * 1000.0 / n,
                   on.wall / off->second.wall);
      std::fprintf(stderr, "%8lld %6s %12.3f %12.3f %12.3f %10.0f\n", static_cast<long long>(records), "cpu",
                   off->second.cpu, on.cpu, (on.cpu - off->second.cpu) * 1000.0 / n,
                   on.cpu / off->second.cpu);
    }
    if (!large_.empty()) {
      // Milliseconds became nanoseconds per instruction above.
      const Times& smallest = large_.begin()->second;
      std::fprintf(stderr, "\nscope close around one kernel, per instruction (against n = %lld):\n",
                   static_cast<long long>(large_.begin()->first));
      std::fprintf(stderr, "%12s %14s %10s %14s %10s\n", "instructions", "wall ns/instr", "ratio",
                   "cpu ns/instr", "ratio");
      for (const auto& [n, t] : large_) {
        std::fprintf(stderr, "%12lld %14.0f %10.2f %14.0f %10.2f\n", static_cast<long long>(n), t.wall,
                     t.wall / smallest.wall, t.cpu, t.cpu / smallest.cpu);
      }
    }
    if (per_line_ns_per_line_ > 0 && batched_ns_per_line_ > 0) {
      std::fprintf(stderr, "\n\"sourceFile is\" lines, processor time per line: one write each %.1f ns, "
                   "one write per fetch %.1f ns, ratio batched / per line %.3f\n",
                   per_line_ns_per_line_, batched_ns_per_line_, batched_ns_per_line_ / per_line_ns_per_line_);
    }
  }

 private:
  struct Times {
    double wall = 0;
    double cpu = 0;
  };
  std::map<std::int64_t, Times> on_;
  std::map<std::int64_t, Times> off_;
  std::map<std::int64_t, Times> large_;  // ns per instruction, by instruction count
  double per_line_ns_per_line_ = 0;
  double batched_ns_per_line_ = 0;
};

}  // namespace
}  // namespace kovra

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Everything the benchmark reports goes to standard error, so that the
  // collection's own lines can be sent elsewhere.
  kovra::RatioReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
