// Everything profiling keeps for one monitor backend: the profiling context,
// the cubin store, PC sampling and SASS metrics. The backend owns one and
// calls it at the points of its own lifecycle; samples leave through the sink
// the backend provides.
#pragma once

#include <cstdint>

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
  Profiler(IProfileSampleSink& sink, std::int32_t pc_sampling_period_cycles);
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
  // Shutdown: frees the SASS configuration and the PC-sampling buffers, and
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
  ProfilingContext ctx_;
  CubinStore cubin_store_;
  // Shared by PC sampling and SASS metrics: an instruction seen by both is
  // located once.
  SourceLocator source_locator_{cubin_store_};
  PcSampler pc_sampler_;
  SassMetrics sass_metrics_;
};

}  // namespace kovra
