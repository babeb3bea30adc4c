#include "runtime/run_info.h"

#include <charconv>
#include <string_view>

#include "platform/environment.h"

namespace kovra {
namespace {

struct Launcher {
  const char* rank;
  const char* world_size;
  const char* local_rank;
  const char* job_id;  // the id the launcher gives the whole job
};

constexpr Launcher kLaunchers[] = {
    {"RANK", "WORLD_SIZE", "LOCAL_RANK", "TORCHELASTIC_RUN_ID"},
    {"SLURM_PROCID", "SLURM_NTASKS", "SLURM_LOCALID", "SLURM_JOB_ID"},
    {"OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE", "OMPI_COMM_WORLD_LOCAL_RANK", "OMPI_MCA_ess_base_jobid"},
};

// A whole non-negative decimal number that fits 32 bits, else nothing.
std::optional<std::int32_t> Count(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int32_t value = 0;
  const char* end = text->data() + text->size();
  const auto [at, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || at != end || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<RankInfo> DetectRank(EnvironmentReader read) {
  for (const Launcher& launcher : kLaunchers) {
    const std::optional<std::int32_t> rank = Count(read(launcher.rank));
    if (!rank) continue;
    RankInfo info;
    info.rank = *rank;
    info.world_size = Count(read(launcher.world_size)).value_or(-1);
    info.local_rank = Count(read(launcher.local_rank)).value_or(-1);
    std::optional<std::string> run_id = read("KOVRA_RUN_ID");
    if (!run_id || run_id->empty()) run_id = read(launcher.job_id);
    info.run_id = run_id.value_or("");
    return info;
  }
  return std::nullopt;
}

std::optional<RankInfo> DetectRank() { return DetectRank(&EnvironmentVariable); }

}  // namespace kovra
