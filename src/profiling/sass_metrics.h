// Executed-instruction counts per SASS instruction.
//
// Set up once per session at Start (device 0, the profiling context): the one
// metric "smsp__sass_inst_executed" is configured and enabled with lazy
// patching. Every scope close takes what CUPTI has counted since the last
// flush (TakeCounts: CUPTI's flush, a copy, so the counts are the scope's own),
// and the recorder's profiling thread later hands one source-located sample
// per counted instruction to the sink (WriteCounts), carrying the count
// (summed over the instances CUPTI reports), the function name and the pc
// offset. Instructions are located through the session's SourceLocator,
// which asks CUPTI once per instruction; a counted instruction whose module
// was never captured, or whose source look-up CUPTI refuses, is counted as a
// loss of SASS metrics.
#pragma once

#include <cupti_sass_metrics.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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
  // At every scope close, on the closing thread: takes CUPTI's counts. True
  // when some were taken: the caller hands WriteCounts to the profiling thread.
  bool TakeCounts();
  // The profiling thread's part: writes the oldest counts taken.
  void WriteCounts();
  // Both at once, on the calling thread.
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

  // One scope close's counts, with the function names copied (CUPTI's may not
  // outlive its next flush).
  struct Counts {
    std::vector<CUpti_SassMetrics_Data> records;
    std::vector<CUpti_SassMetrics_InstanceValue> values;
    std::size_t instances = 0;
    std::string names;                      // each name followed by a NUL
    std::vector<std::size_t> name_offsets;  // into names; SIZE_MAX for none
  };
  // Taken and not written yet, oldest first, and spent ones kept for reuse so
  // that a warm session allocates nothing per close.
  std::mutex counts_mutex_;
  std::vector<std::unique_ptr<Counts>> taken_;
  std::vector<std::unique_ptr<Counts>> spare_;
};

// The SASS calls fail until the profiler interface is initialised. Asked once
// per SASS set-up (once per session): initialising again is harmless, and a
// process whose profiler was torn down in between gets it back.
bool InitializeProfiler();

}  // namespace kovra
