// PC sampling and SASS metrics: the per-context state lives on CUctx_st; this
// header exposes what the rest of the platform calls.
#pragma once

#include <cstdint>

namespace kovra::sim {

// Drops profiler initialisation, SASS configurations and injected PC-sample
// drops (Reset, cuptiFinalize).
void ResetProfiling();

// Adds `samples` to the drops the next PC-data fetch reports.
void AddDroppedPcSamples(std::uint64_t samples);

// Samples the PC Sampling API has taken since the last reset.
std::uint64_t PcSamplesIssued();

}  // namespace kovra::sim
