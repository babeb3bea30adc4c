// Collectives between processes: each rank is a process with a simulated
// machine of its own, and the ranks of a group meet through small files in a
// folder they share. The k-th collective of every rank is the same call (as
// collective libraries require), so rank r posts "<k>.<r>" holding the device
// time at which its kernel starts, waits until every rank posted its k-th,
// and places its kernel from its own arrival to the last arrival plus the
// ring model's transfer time. Every rank computes that end from the same
// posted figures, so the kernels of one call end together on all ranks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <cuda.h>
#include <cuda_runtime_api.h>

#include "kovra_sim/control.h"
#include "platform/thread_object.h"
#include "state.h"

namespace kovra::sim {
namespace {

namespace fs = std::filesystem;

struct Group {
  bool joined = false;
  CollectiveGroup config;
  std::uint64_t calls = 0;  // collectives this rank has launched
  std::uint64_t delay_ns = 0;
  int delay_count = 0;  // < 0: until cleared
};

std::mutex g_mu;  // guards g_group; never held while waiting for other ranks
Group g_group;

// The collective the calling thread is launching, handed from Collective()
// to RunKernel, which meets the other ranks inside the launch call.
struct Pending {
  bool active = false;
  CollectiveDesc desc;
};
Pending& Launching() { return ThreadObject<Pending>(); }

const char* OpName(CollectiveOp op) {
  switch (op) {
    case CollectiveOp::kAllReduce: return "AllReduce";
    case CollectiveOp::kAllGather: return "AllGather";
    case CollectiveOp::kReduceScatter: return "ReduceScatter";
    case CollectiveOp::kBroadcast: return "Broadcast";
  }
  return "AllReduce";
}

fs::path PostPath(const CollectiveGroup& g, std::uint64_t call, int rank) {
  return fs::path(g.folder) / (std::to_string(call) + "." + std::to_string(rank));
}

// Writes the arrival under a temporary name first, so a reader sees the whole
// number or no file.
bool Post(const CollectiveGroup& g, std::uint64_t call, std::uint64_t arrival_ns) {
  const fs::path target = PostPath(g, call, g.rank);
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!(out << arrival_ns << "\n")) return false;
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  return !ec;
}

bool ReadPost(const fs::path& path, std::uint64_t* arrival_ns) {
  std::ifstream in(path);
  return static_cast<bool>(in >> *arrival_ns);
}

// Waits for every rank's post of `call`; false when one is still missing at
// the timeout. `last_ns` gets the latest arrival.
bool Meet(const CollectiveGroup& g, std::uint64_t call, std::uint64_t* last_ns) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g.timeout_ms);
  std::vector<bool> seen(static_cast<std::size_t>(g.world_size), false);
  int missing = g.world_size;
  std::uint64_t last = 0;
  auto pause = std::chrono::microseconds(20);
  while (true) {
    for (int r = 0; r < g.world_size; ++r) {
      std::uint64_t a = 0;
      if (seen[static_cast<std::size_t>(r)] || !ReadPost(PostPath(g, call, r), &a)) continue;
      seen[static_cast<std::size_t>(r)] = true;
      last = std::max(last, a);
      --missing;
    }
    if (missing == 0) break;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(1000));
  }
  *last_ns = last;
  return true;
}

}  // namespace

std::string CollectiveKernelName(const CollectiveDesc& desc) {
  std::string name = std::string("ncclDevKernel_") + OpName(desc.op);
  if (desc.op == CollectiveOp::kAllReduce || desc.op == CollectiveOp::kReduceScatter) {
    name += "_" + desc.reduce + "_" + desc.dtype;
  }
  return name + "_RING_LL";
}

std::uint64_t RingTransferNs(CollectiveOp op, std::size_t bytes, int world_size, double bus_gbps,
                             std::uint64_t step_latency_ns) {
  constexpr std::uint64_t kLaunchNs = 2000;
  if (world_size <= 1) return kLaunchNs;
  const double n = world_size;
  const double bw = bus_gbps > 0 ? bus_gbps : 1.0;
  double moved = 0;  // bytes each rank sends
  std::uint64_t steps = 0;
  switch (op) {
    case CollectiveOp::kAllReduce:  // reduce-scatter, then all-gather
      moved = 2 * (n - 1) / n * static_cast<double>(bytes);
      steps = 2 * static_cast<std::uint64_t>(world_size - 1);
      break;
    case CollectiveOp::kAllGather:
    case CollectiveOp::kReduceScatter:
      moved = (n - 1) / n * static_cast<double>(bytes);
      steps = static_cast<std::uint64_t>(world_size - 1);
      break;
    case CollectiveOp::kBroadcast:  // pipelined along the ring
      moved = static_cast<double>(bytes);
      steps = static_cast<std::uint64_t>(world_size - 1);
      break;
  }
  return kLaunchNs + steps * step_latency_ns + static_cast<std::uint64_t>(std::ceil(moved / bw));
}

bool CollectiveInit(const CollectiveGroup& group) {
  if (group.world_size < 1 || group.rank < 0 || group.rank >= group.world_size) return false;
  if (group.world_size > 1) {
    std::error_code ec;
    fs::create_directories(group.folder, ec);
    if (ec || !fs::is_directory(group.folder, ec)) return false;
  }
  std::lock_guard lock(g_mu);
  const std::uint64_t delay = g_group.delay_ns;
  const int count = g_group.delay_count;
  g_group = Group{};
  g_group.joined = true;
  g_group.config = group;
  g_group.delay_ns = delay;
  g_group.delay_count = count;
  return true;
}

void CollectiveFinalize() {
  std::lock_guard lock(g_mu);
  g_group.joined = false;
}

void SetCollectiveDelay(std::uint64_t delay_ns, int count) {
  std::lock_guard lock(g_mu);
  g_group.delay_ns = delay_ns;
  g_group.delay_count = delay_ns == 0 ? 0 : count;
}

void ResetCollectives() {
  std::lock_guard lock(g_mu);
  g_group = Group{};
}

std::uint64_t StreamReadyNs(CUstream stream) {
  CUctx_st* ctx = RuntimeContext();
  if (ctx == nullptr) return 0;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  CUstream_st* s = m.ResolveStreamLocked(ctx, stream);
  if (s == nullptr || s->ctx != ctx) return 0;
  return m.ReadyAtLocked(s);
}

void StreamWaitUntil(CUstream stream, std::uint64_t ready_ns) {
  CUctx_st* ctx = RuntimeContext();
  if (ctx == nullptr) return;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  CUstream_st* s = m.ResolveStreamLocked(ctx, stream);
  if (s == nullptr || s->ctx != ctx) return;
  s->last_end_ns = std::max(s->last_end_ns, ready_ns);
}

int Collective(const CollectiveDesc& desc) {
  {
    std::lock_guard lock(g_mu);
    if (!g_group.joined) return static_cast<int>(cudaErrorInvalidValue);
  }
  LaunchDesc launch;
  launch.kernel = CollectiveKernelName(desc);
  launch.grid = Dim3{2, 1, 1};  // one block per ring channel
  launch.block = Dim3{512, 1, 1};
  launch.stream = desc.stream;
  launch.registers = 96;
  Pending& pending = Launching();
  pending.active = true;
  pending.desc = desc;
  const int result = LaunchKernel(launch);
  // A launch refused before it reached the device never met the others.
  pending.active = false;
  ClearPlacement();
  return result;
}

CUresult MeetForPendingCollective(CUctx_st* ctx, CUstream_st* stream) {
  Pending& pending = Launching();
  if (!pending.active) return CUDA_SUCCESS;
  pending.active = false;
  const CollectiveDesc desc = pending.desc;
  Machine& m = Machine::Get();
  std::uint64_t arrival = 0;
  {
    std::lock_guard lock(m.mu_);
    CUstream_st* s = m.ResolveStreamLocked(ctx, stream);
    // Left to the launch's own checks, which refuse it.
    if (s == nullptr || s->ctx != ctx || s->capture != nullptr) return CUDA_SUCCESS;
    arrival = std::max(m.ReadyAtLocked(s), desc.ready_ns);
  }
  CollectiveGroup group;
  std::uint64_t call = 0;
  {
    std::lock_guard lock(g_mu);
    if (!g_group.joined) return CUDA_ERROR_INVALID_VALUE;
    group = g_group.config;
    call = g_group.calls++;
    if (g_group.delay_count != 0) {
      arrival += g_group.delay_ns;
      if (g_group.delay_count > 0) --g_group.delay_count;
    }
  }
  std::uint64_t last = arrival;
  if (group.world_size > 1) {
    if (!Post(group, call, arrival)) return CUDA_ERROR_INVALID_VALUE;
    if (!Meet(group, call, &last)) return CUDA_ERROR_LAUNCH_TIMEOUT;
    // Every rank has posted this call, so every rank is done reading the
    // call before it: this rank's post of it can go.
    if (call > 0) {
      std::error_code ec;
      fs::remove(PostPath(group, call - 1, group.rank), ec);
    }
  }
  PlaceNextWork(arrival, last + RingTransferNs(desc.op, desc.bytes, group.world_size, group.bus_gbps,
                                               group.step_latency_ns));
  return CUDA_SUCCESS;
}

}  // namespace kovra::sim
