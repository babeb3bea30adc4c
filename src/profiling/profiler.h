// Everything profiling keeps for one monitor backend: the profiling context,
// the cubin store, PC sampling and SASS metrics. The backend owns one and
// calls it at the points of its own lifecycle; samples leave through the sink
// the backend provides.
//
// A scope's close does only what must happen at that moment (stop PC sampling,
// take the SASS counts) and hands the rest to the profiling thread, which the
// first close that has work for it starts: waiting for the device, fetching,
// locating, formatting and writing. Its work runs in the order of the closes,
// so the lines come out in the order they always did. src/profiling/README.md
// describes the design.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "profiling/cubin_store.h"
#include "profiling/pc_sampling.h"
#include "profiling/profile_sample.h"
#include "profiling/profiling_context.h"
#include "profiling/sass_metrics.h"
#include "profiling/source_correlation.h"

namespace kovra {

class Profiler {
 public:
  // `pc_sampling_period_cycles`: the PC-sampling period asked for, in cycles.
  Profiler(IProfileSampleSink& sink, std::int64_t pc_sampling_period_cycles);
  ~Profiler();
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  // Start, before the activity kinds: finds the context and, once one exists,
  // sets up SASS metrics.
  void PrepareAtStart();
  // Start, after the activity kinds: picks the PC-sampling interface.
  void ChoosePcSamplingInterface() { pc_sampler_.ChooseInterface(); }
  // A user scope opened / closed (any thread).
  void OnScopeStart() { pc_sampler_.StartPcSampling(); }
  void OnScopeStop();
  // Returns once everything handed to the profiling thread so far is written.
  void WaitForCollections();
  // Shutdown: finishes the collections handed over, ends the profiling
  // thread, frees the SASS configuration and the PC-sampling buffers, and
  // forgets the session's source positions.
  void FreeBuffers();

  // Module resource callbacks (ids 6 and 8) feed the cubin store.
  void OnResourceCallback(std::uint32_t callback_id, const void* resource_data) {
    cubin_store_.HandleResourceCallback(callback_id, resource_data);
  }

  CUcontext Context() const { return ctx_.Get(); }
  const CubinStore& Cubins() const { return cubin_store_; }
  const PcSampler& PcSampling() const { return pc_sampler_; }
  const SassMetrics& Sass() const { return sass_metrics_; }
  const SourceLocator& Sources() const { return source_locator_; }

 private:
  // One scope close's work for the profiling thread.
  struct Task {
    std::uint64_t pc_range = 0;  // a stopped PC-sampling range, 0 for none
    bool sass = false;           // SASS counts were taken
  };
  void Run(const Task& task);
  void ThreadMain();
  void StopThread();

  ProfilingContext ctx_;
  CubinStore cubin_store_;
  // Shared by PC sampling and SASS metrics: an instruction seen by both is
  // located once.
  SourceLocator source_locator_{cubin_store_};
  PcSampler pc_sampler_;
  SassMetrics sass_metrics_;

  std::mutex tasks_mutex_;
  std::condition_variable tasks_cv_;  // work or an end for the thread
  std::condition_variable done_cv_;   // the thread ran everything handed over
  std::vector<Task> tasks_;           // handed over, not taken yet
  std::uint64_t handed_over_ = 0;     // tasks handed over so far
  std::uint64_t finished_ = 0;        // tasks run so far
  bool stopping_ = false;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace kovra
