#include "profiling/profiler.h"

namespace kovra {

Profiler::Profiler(IProfileSampleSink& sink, std::int32_t pc_sampling_period_cycles)
    : pc_sampler_(ctx_, source_locator_, sink, pc_sampling_period_cycles),
      sass_metrics_(ctx_, source_locator_, sink) {}

void Profiler::PrepareAtStart() {
  if (ctx_.FindAtStart() != nullptr) sass_metrics_.ConfigureSassMetrics();
}

void Profiler::OnScopeStop() {
  pc_sampler_.CollectPcSamples();
  sass_metrics_.FlushSassMetrics();
}

void Profiler::FreeBuffers() {
  sass_metrics_.FreeConfig();
  pc_sampler_.FreeBuffers();
  source_locator_.Clear();
}

}  // namespace kovra
