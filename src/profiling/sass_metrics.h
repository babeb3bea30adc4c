// Executed-instruction counts per SASS instruction.
//
// Set up once per session at Start (device 0, the profiling context): the one
// metric "smsp__sass_inst_executed" is configured and enabled with lazy
// patching. Every scope close flushes what CUPTI has counted since the last
// flush and hands one source-located sample per counted instruction to the
// sink, carrying the count (summed over the instances CUPTI reports), the
// function name and the pc offset. Instructions are located through the
// session's SourceLocator, which asks CUPTI once per instruction.
#pragma once

#include <cupti_sass_metrics.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "profiling/cubin_store.h"
#include "profiling/profile_sample.h"
#include "profiling/profiling_context.h"
#include "profiling/source_correlation.h"

namespace kovra {

inline constexpr char kSassInstExecutedMetric[] = "smsp__sass_inst_executed";

struct SassMetricsConfig {
  std::vector<CUpti_SassMetrics_Config> configs;
};

class SassMetrics {
 public:
  SassMetrics(const ProfilingContext& context, SourceLocator& sources,
              IProfileSampleSink& sink);
  SassMetrics(const SassMetrics&) = delete;
  SassMetrics& operator=(const SassMetrics&) = delete;

  // The SASS step of Start; runs only once a context exists (the chip-name
  // query needs a device). Any refusal ends it silently.
  void ConfigureSassMetrics();
  // At every scope close.
  void FlushSassMetrics();
  // Releases the configuration (the backend's Shutdown).
  void FreeConfig();

  bool IsConfigured() const;

 private:
  const ProfilingContext& context_;
  SourceLocator& sources_;
  IProfileSampleSink& sink_;

  // Start and Shutdown run on the session thread, IsConfigured anywhere.
  mutable std::mutex config_mutex_;
  std::unique_ptr<SassMetricsConfig> sass_metrics_config_;
};

// The SASS calls fail until the profiler interface is initialised. Asked once
// per SASS set-up (once per session): initialising again is harmless, and a
// process whose profiler was torn down in between gets it back.
bool InitializeProfiler();

}  // namespace kovra
