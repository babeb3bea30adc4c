// PC sampling and SASS metrics: the per-context state lives on CUctx_st; this
// header exposes what the rest of the platform calls.
#pragma once

namespace kovra::sim {

// Drops profiler initialisation and SASS configurations (Reset, cuptiFinalize).
void ResetProfiling();

}  // namespace kovra::sim
