#pragma once
// Where this process stands in a distributed job, as its launcher tells it
// through the environment: torchrun and most Python launchers set RANK,
// WORLD_SIZE and LOCAL_RANK, Slurm SLURM_PROCID, SLURM_NTASKS and
// SLURM_LOCALID, Open MPI OMPI_COMM_WORLD_RANK, OMPI_COMM_WORLD_SIZE and
// OMPI_COMM_WORLD_LOCAL_RANK. The first family whose rank variable holds a
// number wins; the job's id comes from KOVRA_RUN_ID, else from the same
// launcher.

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

struct RankInfo {
  std::int32_t rank = 0;
  std::int32_t world_size = -1;  // -1: the launcher did not say
  std::int32_t local_rank = -1;  // -1: the launcher did not say
  std::string run_id;            // empty when nothing names the job
};

// Reads one environment variable; empty optional when it is not set.
using EnvironmentReader = std::optional<std::string> (*)(const std::string& name);

// The rank of this process, or nothing when no launcher variable names one.
std::optional<RankInfo> DetectRank(EnvironmentReader read);
// The same from the process's own environment.
std::optional<RankInfo> DetectRank();

}  // namespace kovra
