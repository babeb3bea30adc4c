#pragma once

#include <cstdint>

namespace kovra {

// Host figures carried by init, system and scope records. The host metrics
// collector produces them; the record writers print them.
struct HostSample {
  // Busy share of processor time since the previous reading, percent.
  double cpu_pct = 0.0;
  std::uint64_t ram_used_mib = 0;
  std::uint64_t ram_total_mib = 0;
};

}  // namespace kovra
