// PC Sampling API, SASS Metrics API, cubin CRC and source correlation.
//
// While PC sampling is started on a context (or enabled without start/stop
// control), every kernel that runs there adds parsed PC records: one per
// instruction that drew samples, with up to three stall reasons; in
// continuous mode a PC's record waiting from an earlier kernel of the same
// range takes the new samples instead. Samples are
// spread over the instructions by weights drawn from the seed, the module CRC
// and the pc offset, so a workload gives the same records for the same seed.
//
// SASS metrics count executed instructions of every kernel that runs in a
// context where they are enabled; with lazy patching a function is patched
// when it first runs, otherwise every function loaded at enable time is.
#include <cupti.h>
#include <cupti_pcsampling.h>
#include <cupti_profiler_target.h>
#include <cupti_sass_metrics.h>
#include <cupti_target.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "activity.h"
#include "callbacks.h"
#include "cupti_entry.h"
#include "module_image.h"
#include "profiling.h"
#include "source_index.h"
#include "state.h"
#include "work.h"

using kovra::sim::Machine;

namespace kovra::sim {
namespace {

constexpr const char* kStallReasons[] = {
    "smsp__pcsamp_warps_issue_stalled_branch_resolving",
    "smsp__pcsamp_warps_issue_stalled_no_instructions",
    "smsp__pcsamp_warps_issue_stalled_short_scoreboard",
    "smsp__pcsamp_warps_issue_stalled_wait",
    "smsp__pcsamp_warps_issue_stalled_long_scoreboard",
    "smsp__pcsamp_warps_issue_stalled_barrier",
    "smsp__pcsamp_warps_issue_stalled_membar",
    "smsp__pcsamp_warps_issue_stalled_math_pipe_throttle",
    "smsp__pcsamp_warps_issue_stalled_mio_throttle",
    "smsp__pcsamp_warps_issue_stalled_lg_throttle",
    "smsp__pcsamp_warps_issue_stalled_dispatch_stall",
    "smsp__pcsamp_warps_issue_stalled_not_selected",
    "smsp__pcsamp_warps_issue_stalled_selected",
};
constexpr std::uint32_t kNumStallReasons = static_cast<std::uint32_t>(std::size(kStallReasons));
// A record holds one count per stall reason at most (continuous mode merges
// a PC's samples by reason).
static_assert(kNumStallReasons == PcRecord::Stalls::kCapacity);
// Period exponent of the legacy activity interface, which takes no configuration here.
constexpr std::uint32_t kActivitySamplingPeriod = 8;

struct Metric {
  std::uint64_t id;
  const char* name;
  const char* description;
  bool per_thread;
};
constexpr Metric kMetrics[] = {
    {0x5A55000000000001ull, "smsp__sass_inst_executed", "warp-level SASS instructions executed", false},
    {0x5A55000000000002ull, "smsp__sass_thread_inst_executed", "thread-level SASS instructions executed", true},
};

const Metric* FindMetric(std::uint64_t id) {
  for (const Metric& m : kMetrics) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

std::atomic<bool> g_profiler_initialized{false};

// Samples the next PC-data fetch reports as dropped, guarded by Machine::mu_.
std::uint64_t g_dropped_pc_samples = 0;
// Samples the PC Sampling API has taken since the last reset, guarded by
// Machine::mu_.
std::uint64_t g_pc_samples_issued = 0;

// SASS configuration per device index, guarded by Machine::mu_.
std::map<std::uint32_t, std::vector<CUpti_SassMetrics_Config>>& SassConfigs() {
  static auto* configs = new std::map<std::uint32_t, std::vector<CUpti_SassMetrics_Config>>();
  return *configs;
}

int InstancesPerMetric(const DeviceConfig& d, std::uint8_t granularity) {
  switch (granularity) {
    case CUPTI_SASS_METRICS_OUTPUT_GRANULARITY_SM: return d.multiprocessor_count;
    case CUPTI_SASS_METRICS_OUTPUT_GRANULARITY_SMSP: return d.multiprocessor_count * 4;
    default: return 1;
  }
}

// Checks a context argument of the profiling calls: it must exist and be the
// calling thread's current context.
CUptiResult CheckContext(CUcontext ctx) {
  if (ctx == nullptr || CurrentContext() != ctx) return CUPTI_ERROR_INVALID_CONTEXT;
  return CUPTI_SUCCESS;
}

// Adds a kernel's record to what waits for cuptiPCSamplingGetData. In
// kernel-serialized mode every kernel's records stay apart (CUPTI wants them
// fetched after every kernel). In continuous mode CUPTI keeps one record per
// PC of a range: a PC sampled again while its record waits gets its stall
// counts added there, so a range of many kernels of few functions hands out
// one record per instruction, not one per instruction and kernel. A record
// already handed out is not reopened, and a count that would overflow its 32
// bits starts a record of its own: every sample stays counted.
void AddPendingLocked(PcSamplingState& pc, PcRecord rec, const void* module) {
  if (pc.collection_mode == CUPTI_PC_SAMPLING_COLLECTION_MODE_KERNEL_SERIALIZED) {
    pc.pending.push_back(std::move(rec));
    return;
  }
  const PcKey key{pc.range, module, rec.function_index, rec.pc_offset};
  const std::uint64_t position = pc.handed_out + pc.pending.size();
  auto [it, inserted] = pc.pending_position.try_emplace(key, position);
  if (!inserted && it->second >= pc.handed_out) {
    PcRecord& open = pc.pending[static_cast<std::size_t>(it->second - pc.handed_out)];
    auto find = [&open](std::uint32_t reason) {
      return std::find_if(open.stalls.begin(), open.stalls.end(),
                          [reason](const auto& st) { return st.first == reason; });
    };
    const bool fits = std::all_of(rec.stalls.begin(), rec.stalls.end(), [&](const auto& st) {
      const auto at = find(st.first);
      return at == open.stalls.end() || std::uint64_t{at->second} + st.second <= UINT32_MAX;
    });
    if (fits) {
      for (const auto& [reason, count] : rec.stalls) {
        if (auto at = find(reason); at != open.stalls.end()) {
          at->second += count;
        } else {
          open.stalls.emplace_back(reason, count);
        }
      }
      return;
    }
  }
  it->second = position;
  pc.pending.push_back(std::move(rec));
}

}  // namespace

void ResetProfiling() {
  g_profiler_initialized.store(false);
  std::lock_guard lock(Machine::Get().mu_);
  SassConfigs().clear();
  g_dropped_pc_samples = 0;
  g_pc_samples_issued = 0;
}

std::uint64_t PcSamplesIssued() {
  std::lock_guard lock(Machine::Get().mu_);
  return g_pc_samples_issued;
}

void AddDroppedPcSamples(std::uint64_t samples) {
  std::lock_guard lock(Machine::Get().mu_);
  g_dropped_pc_samples += samples;
}

std::vector<CUpti_ActivityPCSampling3> ProfileKernelLocked(CUctx_st* ctx, CUfunc_st* f, const KernelRun& run,
                                                           std::uint32_t correlation_id, std::uint64_t duration_ns) {
  std::vector<CUpti_ActivityPCSampling3> activity;
  const DeviceConfig& dev = Machine::Get().devices_[static_cast<std::size_t>(ctx->device)].config;
  const std::uint32_t crc = f->module->crc32;
  const std::uint64_t seed = Machine::Get().seed_;
  const std::uint64_t blocks = std::uint64_t{run.grid[0]} * run.grid[1] * run.grid[2];
  const std::uint64_t threads = std::uint64_t{run.block[0]} * run.block[1] * run.block[2];
  const std::uint64_t warps_per_block = (threads + static_cast<std::uint64_t>(dev.warp_size) - 1) /
                                        static_cast<std::uint64_t>(dev.warp_size);
  const std::uint32_t instructions = std::max<std::uint32_t>(f->instruction_count, 1);
  auto weight = [&](std::uint32_t i) { return SplitMix64(seed ^ (std::uint64_t{crc} << 20) ^ (f->index << 12) ^ i); };

  // Samples of one kernel run: per instruction, up to three stall reasons
  // sharing its samples (half, a quarter, the rest).
  auto sample = [&](std::uint32_t period_exponent) {
    std::vector<PcRecord> out;
    out.reserve(instructions);
    // One sample every 2^period cycles on each busy multiprocessor, at 1.5 GHz.
    const std::uint64_t cycles = duration_ns * 3 / 2;
    const std::uint64_t busy_sms = std::min<std::uint64_t>(blocks, static_cast<std::uint64_t>(dev.multiprocessor_count));
    std::uint64_t total = std::max<std::uint64_t>(1, (cycles >> period_exponent) * busy_sms);
    total = std::min<std::uint64_t>(total, 1u << 20);
    std::uint64_t weight_sum = 0;
    for (std::uint32_t i = 0; i < instructions; ++i) weight_sum += 1 + weight(i) % 8;
    for (std::uint32_t i = 0; i < instructions; ++i) {
      const std::uint64_t h = weight(i);
      const std::uint64_t samples = total * (1 + h % 8) / weight_sum;
      if (samples == 0) continue;
      PcRecord rec;
      rec.crc = crc;
      rec.pc_offset = std::uint64_t{i} * kInstructionBytes;
      rec.function_name = f->name;
      rec.function_index = f->index;
      rec.correlation_id = correlation_id;
      const std::uint32_t first = static_cast<std::uint32_t>(h >> 8) % kNumStallReasons;
      const std::uint32_t second =
          (first + 1 + static_cast<std::uint32_t>(h >> 16) % (kNumStallReasons - 1)) % kNumStallReasons;
      const std::uint32_t third =
          (second + 1 + static_cast<std::uint32_t>(h >> 24) % (kNumStallReasons - 1)) % kNumStallReasons;
      const std::uint64_t a = (samples + 1) / 2, b = (samples - a + 1) / 2, c = samples - a - b;
      rec.stalls.emplace_back(first, static_cast<std::uint32_t>(a));
      if (b > 0 && second != first) rec.stalls.emplace_back(second, static_cast<std::uint32_t>(b));
      if (c > 0 && third != first && third != second) rec.stalls.emplace_back(third, static_cast<std::uint32_t>(c));
      out.push_back(std::move(rec));
    }
    return out;
  };

  PcSamplingState& pc = ctx->pc;
  if (pc.enabled && (pc.started || !pc.start_stop_control)) {
    for (PcRecord& rec : sample(pc.period_exponent)) {
      // Only kernel-serialized mode ties a record to its kernel.
      if (pc.collection_mode != CUPTI_PC_SAMPLING_COLLECTION_MODE_KERNEL_SERIALIZED) rec.correlation_id = 0;
      for (const auto& st : rec.stalls) {
        pc.total_samples += st.second;
        g_pc_samples_issued += st.second;
      }
      AddPendingLocked(pc, std::move(rec), f->module);
    }
  }
  if (Activity::Get().KindEnabled(CUPTI_ACTIVITY_KIND_PC_SAMPLING)) {
    // The legacy activity records of devices before compute capability 7.0:
    // one per instruction and stall reason, stall reasons as the activity enum.
    for (const PcRecord& rec : sample(kActivitySamplingPeriod)) {
      for (const auto& [reason, count] : rec.stalls) {
        CUpti_ActivityPCSampling3 a{};
        a.kind = CUPTI_ACTIVITY_KIND_PC_SAMPLING;
        a.correlationId = rec.correlation_id;
        a.functionId = rec.function_index;
        a.samples = count;
        a.latencySamples = count;
        const auto first = static_cast<std::uint32_t>(CUPTI_ACTIVITY_PC_SAMPLING_STALL_NONE);
        const auto count_of = static_cast<std::uint32_t>(CUPTI_ACTIVITY_PC_SAMPLING_STALL_SLEEPING);
        a.stallReason = static_cast<CUpti_ActivityPCSamplingStallReason>(first + reason % count_of);
        a.pcOffset = rec.pc_offset;
        activity.push_back(a);
      }
    }
  }

  SassState& sass = ctx->sass;
  if (sass.enabled) {
    if (sass.lazy) sass.patched_functions.insert(f);
    if (sass.patched_functions.count(f) != 0) {
      for (std::uint32_t i = 0; i < instructions; ++i) {
        // Straight-line code runs once per warp; every fourth instruction sits
        // in a loop that runs a seed-chosen 2 to 5 times.
        const std::uint64_t trips = (i % 4 == 3) ? 2 + weight(i) % 4 : 1;
        SassState::Key key{crc, f->name, i * kInstructionBytes, f->index};
        auto [it, inserted] = sass.counts.try_emplace(key, SassState::Counts{});
        if (inserted) sass.order.push_back(key);
        it->second.warp += blocks * warps_per_block * trips;
        it->second.thread += blocks * threads * trips;
      }
    }
  }
  return activity;
}

}  // namespace kovra::sim

using kovra::sim::CheckContext;
using kovra::sim::kNumStallReasons;
using kovra::sim::kStallReasons;

using kovra::sim::Injected;

// A parameter block must carry at least the size the toolkit publishes for it.
#define KOVRA_CHECK_SIZE(p, field, published) \
  if ((p) == nullptr || (p)->field < (published)) return CUPTI_ERROR_INVALID_PARAMETER

CUptiResult CUPTIAPI cuptiGetCubinCrc(CUpti_GetCubinCrcParams* pParams) {
  if (auto injected = Injected("cuptiGetCubinCrc")) return static_cast<CUptiResult>(*injected);
  KOVRA_CHECK_SIZE(pParams, size, CUpti_GetCubinCrcParamsSize);
  if (pParams->cubin == nullptr || pParams->cubinSize == 0) return CUPTI_ERROR_INVALID_PARAMETER;
  pParams->cubinCrc = kovra::sim::ImageCrc(pParams->cubin, pParams->cubinSize);
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiGetSassToSourceCorrelation(CUpti_GetSassToSourceCorrelationParams* pParams) {
  kovra::sim::CountSourceLookup();
  if (auto injected = Injected("cuptiGetSassToSourceCorrelation")) return static_cast<CUptiResult>(*injected);
  KOVRA_CHECK_SIZE(pParams, size, CUpti_GetSassToSourceCorrelationParamsSize);
  if (pParams->cubin == nullptr || pParams->cubinSize == 0 || pParams->functionName == nullptr) {
    return CUPTI_ERROR_INVALID_PARAMETER;
  }
  // Answered from an index of the image, read once (source_index.h).
  std::uint32_t line = 0;
  char* file = nullptr;
  char* dir = nullptr;
  const CUptiResult result = kovra::sim::LookUpSource(pParams->cubin, pParams->cubinSize, pParams->functionName,
                                                      pParams->pcOffset, line, file, dir);
  if (result != CUPTI_SUCCESS) return result;
  pParams->lineNumber = line;
  pParams->fileName = file;
  pParams->dirName = dir;
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiPCSamplingEnable(CUpti_PCSamplingEnableParams* pParams) {
  KOVRA_CUPTI_ENTRY("cuptiPCSamplingEnable");
  KOVRA_CHECK_SIZE(pParams, size, CUpti_PCSamplingEnableParamsSize);
  if (CUptiResult r = CheckContext(pParams->ctx); r != CUPTI_SUCCESS) return r;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.contexts_.count(pParams->ctx) == 0) return CUPTI_ERROR_INVALID_CONTEXT;
  if (m.devices_[static_cast<std::size_t>(pParams->ctx->device)].config.major < 7) return CUPTI_ERROR_NOT_SUPPORTED;
  kovra::sim::PcSamplingState& pc = pParams->ctx->pc;
  if (pc.enabled) return CUPTI_ERROR_INVALID_OPERATION;
  pc = kovra::sim::PcSamplingState{};
  pc.enabled = true;
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiPCSamplingDisable(CUpti_PCSamplingDisableParams* pParams) {
  KOVRA_CUPTI_ENTRY("cuptiPCSamplingDisable");
  KOVRA_CHECK_SIZE(pParams, size, CUpti_PCSamplingDisableParamsSize);
  if (CUptiResult r = CheckContext(pParams->ctx); r != CUPTI_SUCCESS) return r;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.contexts_.count(pParams->ctx) == 0) return CUPTI_ERROR_INVALID_CONTEXT;
  if (!pParams->ctx->pc.enabled) return CUPTI_ERROR_INVALID_OPERATION;
  pParams->ctx->pc = kovra::sim::PcSamplingState{};
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiPCSamplingGetNumStallReasons(CUpti_PCSamplingGetNumStallReasonsParams* pParams) {
  KOVRA_CUPTI_ENTRY("cuptiPCSamplingGetNumStallReasons");
  KOVRA_CHECK_SIZE(pParams, size, CUpti_PCSamplingGetNumStallReasonsParamsSize);
  if (pParams->numStallReasons == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  if (CUptiResult r = CheckContext(pParams->ctx); r != CUPTI_SUCCESS) return r;
  *pParams->numStallReasons = kNumStallReasons;
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiPCSamplingGetStallReasons(CUpti_PCSamplingGetStallReasonsParams* pParams) {
  KOVRA_CUPTI_ENTRY("cuptiPCSamplingGetStallReasons");
  KOVRA_CHECK_SIZE(pParams, size, CUpti_PCSamplingGetStallReasonsParamsSize);
  if (pParams->stallReasonIndex == nullptr || pParams->stallReasons == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  if (CUptiResult r = CheckContext(pParams->ctx); r != CUPTI_SUCCESS) return r;
  const std::size_t n = std::min<std::size_t>(pParams->numStallReasons, kNumStallReasons);
  for (std::size_t i = 0; i < n; ++i) {
    if (pParams->stallReasons[i] == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
    pParams->stallReasonIndex[i] = static_cast<std::uint32_t>(i);
    std::snprintf(pParams->stallReasons[i], CUPTI_STALL_REASON_STRING_SIZE, "%s", kStallReasons[i]);
  }
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiPCSamplingSetConfigurationAttribute(CUpti_PCSamplingConfigurationInfoParams* pParams) {
  KOVRA_CUPTI_ENTRY("cuptiPCSamplingSetConfigurationAttribute");
  KOVRA_CHECK_SIZE(pParams, size, CUpti_PCSamplingConfigurationInfoParamsSize);
  if (pParams->numAttributes > 0 && pParams->pPCSamplingConfigurationInfo == nullptr) {
    return CUPTI_ERROR_INVALID_PARAMETER;
  }
  if (CUptiResult r = CheckContext(pParams->ctx); r != CUPTI_SUCCESS) return r;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.contexts_.count(pParams->ctx) == 0) return CUPTI_ERROR_INVALID_CONTEXT;
  kovra::sim::PcSamplingState& pc = pParams->ctx->pc;
  if (!pc.enabled) return CUPTI_ERROR_INVALID_OPERATION;
  // The call is all or nothing, as on real hardware: every attribute gets its
  // own status, and one bad attribute leaves the whole configuration (the data
  // buffer included) unapplied.
  auto visit = [&pc](const CUpti_PCSamplingConfigurationInfo& a, bool apply) -> CUptiResult {
    switch (a.attributeType) {
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_PERIOD: {
        const std::uint32_t p = a.attributeData.samplingPeriodData.samplingPeriod;
        if (p < 5 || p > 31) return CUPTI_ERROR_INVALID_PARAMETER;
        if (apply) pc.period_exponent = p;
        return CUPTI_SUCCESS;
      }
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_STALL_REASON:
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SCRATCH_BUFFER_SIZE:
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_HARDWARE_BUFFER_SIZE:
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_WORKER_THREAD_PERIODIC_SLEEP_SPAN: return CUPTI_SUCCESS;
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_COLLECTION_MODE: {
        const int mode = a.attributeData.collectionModeData.collectionMode;
        if (mode != CUPTI_PC_SAMPLING_COLLECTION_MODE_CONTINUOUS &&
            mode != CUPTI_PC_SAMPLING_COLLECTION_MODE_KERNEL_SERIALIZED) {
          return CUPTI_ERROR_INVALID_PARAMETER;
        }
        if (apply) pc.collection_mode = mode;
        return CUPTI_SUCCESS;
      }
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_ENABLE_START_STOP_CONTROL:
        if (apply) pc.start_stop_control = a.attributeData.enableStartStopControlData.enableStartStopControl != 0;
        return CUPTI_SUCCESS;
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_OUTPUT_DATA_FORMAT:
        return a.attributeData.outputDataFormatData.outputDataFormat == CUPTI_PC_SAMPLING_OUTPUT_DATA_FORMAT_PARSED
                   ? CUPTI_SUCCESS
                   : CUPTI_ERROR_INVALID_PARAMETER;
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_DATA_BUFFER:
        if (apply) pc.data_buffer = a.attributeData.samplingDataBufferData.samplingDataBuffer;
        return CUPTI_SUCCESS;
      default: return CUPTI_ERROR_INVALID_PARAMETER;
    }
  };
  CUptiResult overall = CUPTI_SUCCESS;
  for (std::size_t i = 0; i < pParams->numAttributes; ++i) {
    CUpti_PCSamplingConfigurationInfo& a = pParams->pPCSamplingConfigurationInfo[i];
    a.attributeStatus = visit(a, false);
    if (a.attributeStatus != CUPTI_SUCCESS) overall = a.attributeStatus;
  }
  if (overall != CUPTI_SUCCESS) return overall;
  for (std::size_t i = 0; i < pParams->numAttributes; ++i) visit(pParams->pPCSamplingConfigurationInfo[i], true);
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiPCSamplingStart(CUpti_PCSamplingStartParams* pParams) {
  KOVRA_CUPTI_ENTRY("cuptiPCSamplingStart");
  KOVRA_CHECK_SIZE(pParams, size, CUpti_PCSamplingStartParamsSize);
  if (CUptiResult r = CheckContext(pParams->ctx); r != CUPTI_SUCCESS) return r;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.contexts_.count(pParams->ctx) == 0) return CUPTI_ERROR_INVALID_CONTEXT;
  kovra::sim::PcSamplingState& pc = pParams->ctx->pc;
  if (!pc.enabled || !pc.start_stop_control || pc.started) return CUPTI_ERROR_INVALID_OPERATION;
  pc.started = true;
  ++pc.range;
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiPCSamplingStop(CUpti_PCSamplingStopParams* pParams) {
  KOVRA_CUPTI_ENTRY("cuptiPCSamplingStop");
  KOVRA_CHECK_SIZE(pParams, size, CUpti_PCSamplingStopParamsSize);
  if (CUptiResult r = CheckContext(pParams->ctx); r != CUPTI_SUCCESS) return r;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.contexts_.count(pParams->ctx) == 0) return CUPTI_ERROR_INVALID_CONTEXT;
  kovra::sim::PcSamplingState& pc = pParams->ctx->pc;
  if (!pc.enabled || !pc.start_stop_control || !pc.started) return CUPTI_ERROR_INVALID_OPERATION;
  pc.started = false;
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiPCSamplingGetData(CUpti_PCSamplingGetDataParams* pParams) {
  KOVRA_CUPTI_ENTRY("cuptiPCSamplingGetData");
  KOVRA_CHECK_SIZE(pParams, size, CUpti_PCSamplingGetDataParamsSize);
  auto* data = static_cast<CUpti_PCSamplingData*>(pParams->pcSamplingData);
  if (data == nullptr || data->size < sizeof(CUpti_PCSamplingData) || (data->collectNumPcs > 0 && data->pPcData == nullptr)) {
    return CUPTI_ERROR_INVALID_PARAMETER;
  }
  if (CUptiResult r = CheckContext(pParams->ctx); r != CUPTI_SUCCESS) return r;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.contexts_.count(pParams->ctx) == 0) return CUPTI_ERROR_INVALID_CONTEXT;
  kovra::sim::PcSamplingState& pc = pParams->ctx->pc;
  if (!pc.enabled) return CUPTI_ERROR_INVALID_OPERATION;
  const std::size_t n = std::min(data->collectNumPcs, pc.pending.size());
  std::uint64_t samples = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const kovra::sim::PcRecord& rec = pc.pending[j];
    CUpti_PCSamplingPCData& out = data->pPcData[j];
    // stallReasonCount is an output: the caller allocates room for every stall
    // reason. A null array or a zero count means the caller has no slots.
    const std::size_t capacity = out.stallReason != nullptr && out.stallReasonCount > 0 ? kNumStallReasons : 0;
    const std::size_t k = std::min(capacity, rec.stalls.size());
    out.cubinCrc = rec.crc;
    out.pcOffset = rec.pc_offset;
    out.functionIndex = rec.function_index;
    out.pad = 0;
    out.functionName = strdup(rec.function_name);  // the caller frees it
    out.correlationId = rec.correlation_id;
    for (std::size_t i = 0; i < k; ++i) {
      out.stallReason[i].pcSamplingStallReasonIndex = rec.stalls[i].first;
      out.stallReason[i].samples = rec.stalls[i].second;
      samples += rec.stalls[i].second;
    }
    out.stallReasonCount = k;
  }
  pc.pending.erase(pc.pending.begin(), pc.pending.begin() + static_cast<std::ptrdiff_t>(n));
  pc.handed_out += n;
  if (pc.pending.empty()) pc.pending_position.clear();
  // Injected back-pressure: dropped samples count in the total too.
  const std::uint64_t dropped = std::exchange(kovra::sim::g_dropped_pc_samples, 0);
  data->totalNumPcs = n;
  data->remainingNumPcs = pc.pending.size();
  data->totalSamples = samples + dropped;
  data->droppedSamples = dropped;
  data->rangeId = 0;
  data->nonUsrKernelsTotalSamples = 0;
  data->hardwareBufferFull = dropped > 0 ? 1 : 0;
  // More records than the buffer holds: the caller fetches again.
  return pc.pending.empty() ? CUPTI_SUCCESS : CUPTI_ERROR_OUT_OF_MEMORY;
}

CUptiResult CUPTIAPI cuptiProfilerInitialize(CUpti_Profiler_Initialize_Params* pParams) {
  KOVRA_CUPTI_ENTRY("cuptiProfilerInitialize");
  KOVRA_CHECK_SIZE(pParams, structSize, CUpti_Profiler_Initialize_Params_STRUCT_SIZE);
  kovra::sim::g_profiler_initialized.store(true);
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiProfilerDeInitialize(CUpti_Profiler_DeInitialize_Params* pParams) {
  KOVRA_CUPTI_ENTRY("cuptiProfilerDeInitialize");
  KOVRA_CHECK_SIZE(pParams, structSize, CUpti_Profiler_DeInitialize_Params_STRUCT_SIZE);
  kovra::sim::g_profiler_initialized.store(false);
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiDeviceGetChipName(CUpti_Device_GetChipName_Params* pParams) {
  // Without a driver the real call crashes; here it fails like every other.
  KOVRA_CUPTI_ENTRY("cuptiDeviceGetChipName");
  KOVRA_CHECK_SIZE(pParams, structSize, CUpti_Device_GetChipName_Params_STRUCT_SIZE);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (pParams->deviceIndex >= m.devices_.size()) return CUPTI_ERROR_INVALID_DEVICE;
  pParams->pChipName = kovra::sim::Intern(m.devices_[pParams->deviceIndex].config.chip_name);
  return CUPTI_SUCCESS;
}

#define KOVRA_SASS_ENTRY(name, p)                                                    \
  KOVRA_CUPTI_ENTRY(name);                                                           \
  if (!kovra::sim::g_profiler_initialized.load()) return CUPTI_ERROR_NOT_INITIALIZED

CUptiResult CUPTIAPI cuptiSassMetricsGetNumOfMetrics(CUpti_SassMetrics_GetNumOfMetrics_Params* pParams) {
  KOVRA_SASS_ENTRY("cuptiSassMetricsGetNumOfMetrics", pParams);
  KOVRA_CHECK_SIZE(pParams, structSize, CUpti_SassMetrics_GetNumOfMetrics_Params_STRUCT_SIZE);
  pParams->numOfMetrics = std::size(kovra::sim::kMetrics);
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiSassMetricsGetProperties(CUpti_SassMetrics_GetProperties_Params* pParams) {
  KOVRA_SASS_ENTRY("cuptiSassMetricsGetProperties", pParams);
  KOVRA_CHECK_SIZE(pParams, structSize, CUpti_SassMetrics_GetProperties_Params_STRUCT_SIZE);
  if (pParams->pChipName == nullptr || pParams->pMetricName == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    bool known = false;
    for (const auto& d : m.devices_) known = known || d.config.chip_name == pParams->pChipName;
    if (!known) return CUPTI_ERROR_INVALID_CHIP_NAME;
  }
  for (const auto& metric : kovra::sim::kMetrics) {
    if (std::strcmp(metric.name, pParams->pMetricName) == 0) {
      pParams->metric.metricId = metric.id;
      pParams->metric.pMetricName = metric.name;
      pParams->metric.pMetricDescription = metric.description;
      return CUPTI_SUCCESS;
    }
  }
  return CUPTI_ERROR_INVALID_METRIC_NAME;
}

CUptiResult CUPTIAPI cuptiSassMetricsSetConfig(CUpti_SassMetricsSetConfig_Params* pParams) {
  KOVRA_SASS_ENTRY("cuptiSassMetricsSetConfig", pParams);
  KOVRA_CHECK_SIZE(pParams, structSize, CUpti_SassMetricsSetConfig_Params_STRUCT_SIZE);
  if (pParams->numOfMetricConfig == 0 || pParams->pConfigs == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (pParams->deviceIndex >= m.devices_.size()) return CUPTI_ERROR_INVALID_DEVICE;
  std::vector<CUpti_SassMetrics_Config> configs(pParams->pConfigs, pParams->pConfigs + pParams->numOfMetricConfig);
  for (const auto& c : configs) {
    if (kovra::sim::FindMetric(c.metricId) == nullptr) return CUPTI_ERROR_INVALID_METRIC_ID;
    if (c.outputGranularity >= CUPTI_SASS_METRICS_OUTPUT_GRANULARITY_INVALID) return CUPTI_ERROR_INVALID_PARAMETER;
  }
  auto& all = kovra::sim::SassConfigs();
  if (all.count(pParams->deviceIndex) != 0) return CUPTI_ERROR_INVALID_OPERATION;
  all.emplace(pParams->deviceIndex, std::move(configs));
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiSassMetricsUnsetConfig(CUpti_SassMetricsUnsetConfig_Params* pParams) {
  KOVRA_SASS_ENTRY("cuptiSassMetricsUnsetConfig", pParams);
  KOVRA_CHECK_SIZE(pParams, structSize, CUpti_SassMetricsUnsetConfig_Params_STRUCT_SIZE);
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  return kovra::sim::SassConfigs().erase(pParams->deviceIndex) != 0 ? CUPTI_SUCCESS : CUPTI_ERROR_INVALID_OPERATION;
}

CUptiResult CUPTIAPI cuptiSassMetricsEnable(CUpti_SassMetricsEnable_Params* pParams) {
  KOVRA_SASS_ENTRY("cuptiSassMetricsEnable", pParams);
  KOVRA_CHECK_SIZE(pParams, structSize, CUpti_SassMetricsEnable_Params_STRUCT_SIZE);
  if (CUptiResult r = CheckContext(pParams->ctx); r != CUPTI_SUCCESS) return r;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  CUctx_st* ctx = pParams->ctx;
  if (m.contexts_.count(ctx) == 0) return CUPTI_ERROR_INVALID_CONTEXT;
  if (kovra::sim::SassConfigs().count(static_cast<std::uint32_t>(ctx->device)) == 0 || ctx->sass.enabled) {
    return CUPTI_ERROR_INVALID_OPERATION;
  }
  ctx->sass = kovra::sim::SassState{};
  ctx->sass.enabled = true;
  ctx->sass.lazy = pParams->enableLazyPatching != 0;
  if (!ctx->sass.lazy) {
    for (auto& [key, f] : m.functions_) {
      if (f->module->ctx == ctx) ctx->sass.patched_functions.insert(f);
    }
  }
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiSassMetricsDisable(CUpti_SassMetricsDisable_Params* pParams) {
  KOVRA_SASS_ENTRY("cuptiSassMetricsDisable", pParams);
  KOVRA_CHECK_SIZE(pParams, structSize, CUpti_SassMetricsDisable_Params_STRUCT_SIZE);
  if (CUptiResult r = CheckContext(pParams->ctx); r != CUPTI_SUCCESS) return r;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.contexts_.count(pParams->ctx) == 0) return CUPTI_ERROR_INVALID_CONTEXT;
  if (!pParams->ctx->sass.enabled) return CUPTI_ERROR_INVALID_OPERATION;
  pParams->numOfDroppedRecords = 0;
  pParams->ctx->sass = kovra::sim::SassState{};
  return CUPTI_SUCCESS;
}

namespace {

// Instance values per record: one block of instances per configured metric.
std::size_t InstancesLocked(CUctx_st* ctx) {
  Machine& m = Machine::Get();
  const auto& dev = m.devices_[static_cast<std::size_t>(ctx->device)].config;
  std::size_t n = 0;
  for (const auto& c : kovra::sim::SassConfigs()[static_cast<std::uint32_t>(ctx->device)]) {
    n += static_cast<std::size_t>(kovra::sim::InstancesPerMetric(dev, c.outputGranularity));
  }
  return n;
}

}  // namespace

CUptiResult CUPTIAPI cuptiSassMetricsGetDataProperties(CUpti_SassMetricsGetDataProperties_Params* pParams) {
  KOVRA_SASS_ENTRY("cuptiSassMetricsGetDataProperties", pParams);
  KOVRA_CHECK_SIZE(pParams, structSize, CUpti_SassMetricsGetDataProperties_Params_STRUCT_SIZE);
  if (CUptiResult r = CheckContext(pParams->ctx); r != CUPTI_SUCCESS) return r;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (m.contexts_.count(pParams->ctx) == 0) return CUPTI_ERROR_INVALID_CONTEXT;
  if (!pParams->ctx->sass.enabled) return CUPTI_ERROR_INVALID_OPERATION;
  pParams->numOfPatchedInstructionRecords = pParams->ctx->sass.order.size();
  pParams->numOfInstances = InstancesLocked(pParams->ctx);
  return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiSassMetricsFlushData(CUpti_SassMetricsFlushData_Params* pParams) {
  KOVRA_SASS_ENTRY("cuptiSassMetricsFlushData", pParams);
  KOVRA_CHECK_SIZE(pParams, structSize, CUpti_SassMetricsFlushData_Params_STRUCT_SIZE);
  if (pParams->numOfPatchedInstructionRecords > 0 && pParams->pMetricsData == nullptr) {
    return CUPTI_ERROR_INVALID_PARAMETER;
  }
  if (CUptiResult r = CheckContext(pParams->ctx); r != CUPTI_SUCCESS) return r;
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  CUctx_st* ctx = pParams->ctx;
  if (m.contexts_.count(ctx) == 0) return CUPTI_ERROR_INVALID_CONTEXT;
  kovra::sim::SassState& sass = ctx->sass;
  if (!sass.enabled) return CUPTI_ERROR_INVALID_OPERATION;
  if (pParams->numOfInstances != InstancesLocked(ctx)) return CUPTI_ERROR_INVALID_PARAMETER;
  const auto& dev = m.devices_[static_cast<std::size_t>(ctx->device)].config;
  const auto& configs = kovra::sim::SassConfigs()[static_cast<std::uint32_t>(ctx->device)];
  const std::size_t n = std::min(pParams->numOfPatchedInstructionRecords, sass.order.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& key = sass.order[i];
    const auto& counts = sass.counts[key];
    CUpti_SassMetrics_Data& out = pParams->pMetricsData[i];
    out.cubinCrc = key.crc;
    out.functionIndex = key.function_index;
    out.functionName = key.function;
    out.pcOffset = key.pc;
    if (out.pInstanceValues == nullptr) continue;
    std::size_t slot = 0;
    for (const auto& c : configs) {
      const auto* metric = kovra::sim::FindMetric(c.metricId);
      const std::uint64_t total = metric != nullptr && metric->per_thread ? counts.thread : counts.warp;
      const auto instances = static_cast<std::uint64_t>(kovra::sim::InstancesPerMetric(dev, c.outputGranularity));
      // Spread evenly over the instances; the first ones take the remainder.
      for (std::uint64_t k = 0; k < instances; ++k) {
        out.pInstanceValues[slot].metricId = c.metricId;
        out.pInstanceValues[slot].value = total / instances + (k < total % instances ? 1 : 0);
        ++slot;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) sass.counts.erase(sass.order[i]);
  sass.order.erase(sass.order.begin(), sass.order.begin() + static_cast<std::ptrdiff_t>(n));
  return CUPTI_SUCCESS;
}
