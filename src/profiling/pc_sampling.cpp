#include "profiling/pc_sampling.h"

#include <cuda_runtime_api.h>
#include <cupti_activity.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "logging/console.h"
#include "logging/losses.h"
#include "logging/record_format.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "profiling/cupti_text.h"
#include "profiling/driver_api.h"
#include "profiling/source_correlation.h"

namespace kovra {
namespace {

constexpr std::size_t kScratchBufferBytes = 0x10000000;   // 256 MiB
constexpr std::size_t kHardwareBufferBytes = 0x10000000;  // 256 MiB
constexpr std::size_t kStallNameBytes = CUPTI_STALL_REASON_STRING_SIZE;

// The sizes CUPTI publishes for the blocks of this API, as the recorder has
// always passed them.
static_assert(sizeof(CUpti_PCSamplingPCData) == 64);
static_assert(sizeof(CUpti_PCSamplingStallReason) == 8);
static_assert(sizeof(CUpti_PCSamplingData) == 80);
static_assert(CUpti_PCSamplingEnableParamsSize == 24 && CUpti_PCSamplingStartParamsSize == 24 &&
              CUpti_PCSamplingStopParamsSize == 24 && CUpti_PCSamplingDisableParamsSize == 24);
static_assert(CUpti_PCSamplingGetNumStallReasonsParamsSize == 32);
static_assert(CUpti_PCSamplingGetStallReasonsParamsSize == 48);
static_assert(CUpti_PCSamplingConfigurationInfoParamsSize == 40);
static_assert(CUpti_PCSamplingGetDataParamsSize == 32);

}  // namespace

PcSamplingBuffers::PcSamplingBuffers(std::size_t stall_reasons)
    : stall_reasons_per_record(stall_reasons),
      records(static_cast<CUpti_PCSamplingPCData*>(std::calloc(kRecords, sizeof(CUpti_PCSamplingPCData)))),
      stall_slots(stall_reasons > 0 ? static_cast<CUpti_PCSamplingStallReason*>(
                                          std::calloc(kRecords * stall_reasons, sizeof(CUpti_PCSamplingStallReason)))
                                    : nullptr) {
  if (records == nullptr || (stall_reasons > 0 && stall_slots == nullptr)) throw std::bad_alloc();
  // Zero already: only the fields CUPTI reads are set, and the slots are
  // left as they came.
  const std::size_t n = stall_reasons_per_record;
  for (std::size_t i = 0; i < kRecords; ++i) {
    CUpti_PCSamplingPCData& record = records[i];
    record.size = sizeof(CUpti_PCSamplingPCData);
    record.stallReasonCount = n;
    record.stallReason = n > 0 ? &stall_slots[i * n] : nullptr;
  }
  data.size = sizeof(CUpti_PCSamplingData);
  data.collectNumPcs = kRecords;
  data.totalNumPcs = 0;
  data.pPcData = records.get();
}

void PcSamplingBuffers::Rearm(std::size_t used) {
  const std::size_t n = stall_reasons_per_record;
  used = std::min(used, kRecords);
  for (std::size_t i = 0; i < used; ++i) {
    CUpti_PCSamplingPCData& record = records[i];
    record = CUpti_PCSamplingPCData{};
    record.size = sizeof(CUpti_PCSamplingPCData);
    record.stallReasonCount = n;
    record.stallReason = n > 0 ? &stall_slots[i * n] : nullptr;
  }
  if (n > 0) std::fill_n(stall_slots.get(), used * n, CUpti_PCSamplingStallReason{});
}

std::size_t PcSamplingBuffers::Bytes() const {
  return kRecords * sizeof(CUpti_PCSamplingPCData) +
         kRecords * stall_reasons_per_record * sizeof(CUpti_PCSamplingStallReason) + sizeof(*this);
}

PcSampler::PcSampler(ProfilingContext& context, SourceLocator& sources,
                     IProfileSampleSink& sink, std::int64_t sampling_period_cycles)
    : context_(context),
      sources_(sources),
      sink_(sink),
      sampling_period_exponent_(SamplingPeriodExponent(sampling_period_cycles)) {}

PcSampler::~PcSampler() { FreeBuffers(); }

std::uint32_t PcSampler::SamplingPeriodExponent(std::int64_t cycles) {
  constexpr std::uint32_t kMin = 5;
  constexpr std::uint32_t kMax = 31;
  std::uint32_t best = kMin;
  for (std::uint32_t e = kMin; e <= kMax; ++e) {
    const std::int64_t period = std::int64_t{1} << e;
    const std::int64_t best_period = std::int64_t{1} << best;
    if (std::llabs(period - cycles) < std::llabs(best_period - cycles)) best = e;
  }
  return best;
}

void PcSampler::ChooseInterface() {
  const CUptiResult result = cuptiActivityEnable(CUPTI_ACTIVITY_KIND_PC_SAMPLING);
  if (result == CUPTI_SUCCESS) {
    pc_sampling_mode_.store(PcSamplingMode::ActivityApi, std::memory_order_release);
    LogInfo(kInfoPrefix, "[PC Sampling] Using Activity API (CUPTI_ACTIVITY_KIND_PC_SAMPLING)");
  } else if (result == CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED) {
    LogInfo(kInfoPrefix, "[PC Sampling] Activity API not supported, trying PC Sampling API...");
    pc_sampling_mode_.store(PcSamplingMode::SamplingApi, std::memory_order_release);
    LogInfo(kInfoPrefix, "[PC Sampling] Using PC Sampling API (cuptiPCSampling*)");
    cuptiActivityEnable(CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR);
    LogInfo(kInfoPrefix, "[PC Sampling] Enabled SOURCE_LOCATOR activity kind for Sampling API.");
  } else {
    LogError(kErrorPrefix, "[PC Sampling] Failed to enable: ", CuptiResultText(result));
    pc_sampling_mode_.store(PcSamplingMode::Disabled, std::memory_order_release);
  }
}

void PcSampler::StartPcSampling() {
  if (Mode() != PcSamplingMode::SamplingApi) return;
  if (pc_sampling_refcount_.fetch_add(1) > 0) {
    LogInfo(kInfoPrefix, "[PC Sampling] already active (RefCount=", pc_sampling_refcount_.load(), ")");
    return;
  }
  std::lock_guard lock(control_mutex_);
  if (state_ == State::kStopped) {
    // The previous range is stopped and its data not fetched yet: fetch it
    // now and start the next range with sampling still enabled and
    // configured. Its kernels still running go on being sampled into CUPTI's
    // buffers and come with the next fetch.
    const CUcontext ctx = context_.Get();
    const ScopedCurrentContext current(ctx);
    if (current.ok()) {
      FetchLocked(ctx);
      CUpti_PCSamplingStartParams params{};
      params.size = CUpti_PCSamplingStartParamsSize;
      params.ctx = ctx;
      if (const CUptiResult result = cuptiPCSamplingStart(&params); result == CUPTI_SUCCESS) {
        state_ = State::kRunning;
        LogInfo(kInfoPrefix, "[PC Sampling] >>> STARTED (Scope Begin) <<<");
        return;
      }
      // Not restartable: begin afresh below.
      DisablePcSampling(ctx);
    }
    state_ = State::kIdle;
  }
  LogInfo(kInfoPrefix, "Configuring PC Sampling...");
  CUcontext ctx = context_.Get();
  if (ctx == nullptr) ctx = context_.FindForConfiguration();
  if (ctx == nullptr) {
    LogError(kErrorPrefix, "[FATAL] No Context for Profiling.");
    // The count stays raised; the matching close ends in the abort path.
    LogError(kErrorPrefix, "[KOVRA] Cannot start PC Sampling: ctx_ is NULL!");
    return;
  }
  // Every PC sampling call works on the calling thread's current context; a
  // scope may open on a thread that has none (a data-loading thread, say).
  const ScopedCurrentContext current(ctx);
  if (!current.ok()) {
    LogError(kErrorPrefix, "[KOVRA] Cannot start PC Sampling: the context cannot be made current.");
    return;
  }
  if (!ConfigurePcSampling(ctx)) return;
  LogInfo(kInfoPrefix, "[PC Sampling] Starting with ctx=", PointerText(ctx));
  CUpti_PCSamplingStartParams params{};
  params.size = CUpti_PCSamplingStartParamsSize;
  params.ctx = ctx;
  const CUptiResult result = cuptiPCSamplingStart(&params);
  switch (result) {
    case CUPTI_SUCCESS:
      state_ = State::kRunning;
      LogInfo(kInfoPrefix, "[PC Sampling] >>> STARTED (Scope Begin) <<<");
      break;
    case CUPTI_ERROR_INVALID_OPERATION:
      state_ = State::kRunning;
      LogInfo(kInfoPrefix, "[KOVRA] PC Sampling already active (Implicit Start).");
      break;
    case CUPTI_ERROR_NOT_SUPPORTED:
    case CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED:
      LogInfo(kInfoPrefix, "[KOVRA] PC Sampling not supported on this GPU/configuration.");
      DisablePcSampling(ctx);
      break;
    default:
      LogError(kErrorPrefix, "[PC Sampling] cuptiPCSamplingStart failed: ", CuptiResultText(result),
               " (Code: ", static_cast<int>(result), ")");
      DisablePcSampling(ctx);
      break;
  }
}

void PcSampler::DisablePcSampling(CUcontext ctx) {
  CUpti_PCSamplingDisableParams disable{};
  disable.size = CUpti_PCSamplingDisableParamsSize;
  disable.ctx = ctx;
  cuptiPCSamplingDisable(&disable);
}

bool PcSampler::ConfigurePcSampling(CUcontext ctx) {
  CUpti_PCSamplingEnableParams enable{};
  enable.size = CUpti_PCSamplingEnableParamsSize;
  enable.ctx = ctx;
  if (const CUptiResult result = cuptiPCSamplingEnable(&enable);
      result == CUPTI_ERROR_INVALID_OPERATION) {
    LogInfo(kInfoPrefix, "[PC Sampling] cuptiPCSamplingEnable: Already enabled.");
  } else if (result != CUPTI_SUCCESS) {
    LogError(kErrorPrefix, "[PC Sampling] cuptiPCSamplingEnable FAILED: ", CuptiResultText(result));
    return false;
  }

  // The stall-reason table and the buffers are made by the first configuration
  // of this backend and reused by every later one.
  if (pc_sampling_buffers_ == nullptr) {
    std::size_t count = 0;
    CUpti_PCSamplingGetNumStallReasonsParams num{};
    num.size = CUpti_PCSamplingGetNumStallReasonsParamsSize;
    num.ctx = ctx;
    num.numStallReasons = &count;
    if (cuptiPCSamplingGetNumStallReasons(&num) != CUPTI_SUCCESS) count = 0;
    if (count > 0) LoadStallReasonNames(ctx, count);
    pc_sampling_buffers_ = std::make_unique<PcSamplingBuffers>(count);
  }

  // CUPTI reads the period as a power of two; the option is in cycles.
  std::array<CUpti_PCSamplingConfigurationInfo, 7> attributes{};
  attributes[0].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_COLLECTION_MODE;
  attributes[0].attributeData.collectionModeData.collectionMode =
      CUPTI_PC_SAMPLING_COLLECTION_MODE_KERNEL_SERIALIZED;
  attributes[1].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_PERIOD;
  attributes[1].attributeData.samplingPeriodData.samplingPeriod = sampling_period_exponent_;
  attributes[2].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SCRATCH_BUFFER_SIZE;
  attributes[2].attributeData.scratchBufferSizeData.scratchBufferSize = kScratchBufferBytes;
  attributes[3].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_HARDWARE_BUFFER_SIZE;
  attributes[3].attributeData.hardwareBufferSizeData.hardwareBufferSize = kHardwareBufferBytes;
  attributes[4].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_ENABLE_START_STOP_CONTROL;
  attributes[4].attributeData.enableStartStopControlData.enableStartStopControl = 1;
  attributes[5].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_DATA_BUFFER;
  attributes[5].attributeData.samplingDataBufferData.samplingDataBuffer =
      &pc_sampling_buffers_->data;
  attributes[6].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_OUTPUT_DATA_FORMAT;
  attributes[6].attributeData.outputDataFormatData.outputDataFormat =
      CUPTI_PC_SAMPLING_OUTPUT_DATA_FORMAT_PARSED;

  CUpti_PCSamplingConfigurationInfoParams params{};
  params.size = CUpti_PCSamplingConfigurationInfoParamsSize;
  params.ctx = ctx;
  params.numAttributes = attributes.size();
  params.pPCSamplingConfigurationInfo = attributes.data();
  if (const CUptiResult result = cuptiPCSamplingSetConfigurationAttribute(&params);
      result != CUPTI_SUCCESS) {
    LogError(kErrorPrefix, "[PC Sampling] SetConfigurationAttribute Failed: ", CuptiResultText(result));
    DisablePcSampling(ctx);
    return false;
  }
  LogInfo(kInfoPrefix, "[PC Sampling] configured and enabled successfully.");
  return true;
}

void PcSampler::LoadStallReasonNames(CUcontext ctx, std::size_t count) {
  std::vector<std::uint32_t> indexes(count);
  std::vector<std::array<char, kStallNameBytes>> names(count);
  std::vector<char*> name_pointers(count);
  for (std::size_t i = 0; i < count; ++i) name_pointers[i] = names[i].data();

  CUpti_PCSamplingGetStallReasonsParams params{};
  params.size = CUpti_PCSamplingGetStallReasonsParamsSize;
  params.ctx = ctx;
  params.numStallReasons = count;
  params.stallReasonIndex = indexes.data();
  params.stallReasons = name_pointers.data();
  if (const CUptiResult result = cuptiPCSamplingGetStallReasons(&params);
      result != CUPTI_SUCCESS) {
    // This line goes to the console whatever the debug switch says.
    std::string line = "error ";
    line += std::to_string(static_cast<int>(result));
    line += '\n';
    WriteConsole(ConsoleStream::kOut, line);
    return;
  }
  std::lock_guard lock(stall_reason_mutex_);
  for (std::size_t i = 0; i < count; ++i) {
    names[i].back() = '\0';  // a name that filled its buffer is still terminated
    std::string& name = stall_reason_names_[indexes[i]];
    name = names[i].data();
    LogInfo(kInfoPrefix, "Mapped Stall ", indexes[i], " to ", name);
  }
}

std::uint64_t PcSampler::StopPcSampling() {
  if (Mode() != PcSamplingMode::SamplingApi) return 0;
  // Lowered only while positive: a close without a matching open never drives
  // the count below zero, where a concurrent open would misread it.
  std::int32_t old = pc_sampling_refcount_.load();
  do {
    if (old < 1) {
      LogError(kErrorPrefix, "[PC Sampling] RefCount underflow!");
      return 0;
    }
  } while (!pc_sampling_refcount_.compare_exchange_weak(old, old - 1));
  if (old > 1) {
    LogInfo(kInfoPrefix, "[PC Sampling] still active (RefCount=", old - 1, ")");
    return 0;
  }

  std::lock_guard lock(control_mutex_);
  const CUcontext ctx = context_.Get();
  // A scope may close on a thread other than the one that opened it, and
  // without a context of its own.
  const ScopedCurrentContext current(ctx);
  if (!current.ok()) {
    LogError(kErrorPrefix, "[KOVRA] Aborting PC Sampling: Context invalid.");
    return 0;
  }
  if (pc_sampling_buffers_ == nullptr) {
    LogError(kErrorPrefix, "[KOVRA] No PC sampling buffers allocated!");
    return 0;
  }
  LogInfo(kInfoPrefix, "[PC Sampling] <<< STOPPING (Scope End) >>>");
  CUpti_PCSamplingStopParams stop{};
  stop.size = CUpti_PCSamplingStopParamsSize;
  stop.ctx = ctx;
  cuptiPCSamplingStop(&stop);
  state_ = State::kStopped;
  return ++stop_range_;
}

void PcSampler::CollectStopped(std::uint64_t range) {
  const CUcontext ctx = context_.Get();
  {
    const ScopedCurrentContext current(ctx);
    if (current.ok()) {
      // Every kernel issued in the range must have finished before its samples
      // are read. Waited for without the lock: an opening scope never waits
      // for the device.
      cudaDeviceSynchronize();
      std::lock_guard lock(control_mutex_);
      if (state_ == State::kStopped && pc_sampling_buffers_ != nullptr) {
        FetchLocked(ctx);
        DisablePcSampling(ctx);
        state_ = State::kIdle;
      }
    }
  }
  // The records of every range up to this one, whoever fetched them; a later
  // range's fetch stays for that range's own collection.
  writing_.clear();
  {
    std::lock_guard lock(control_mutex_);
    while (!staged_.empty() && staged_.front()->range <= range) {
      writing_.push_back(std::move(staged_.front()));
      staged_.pop_front();
    }
  }
  for (const std::unique_ptr<Staged>& batch : writing_) WriteStaged(*batch);
  for (std::unique_ptr<Staged>& batch : writing_) ReleaseNames(*batch);
  {
    std::lock_guard lock(control_mutex_);
    for (std::unique_ptr<Staged>& batch : writing_) {
      const std::size_t bytes = batch->Bytes();
      if (spare_bytes_ + bytes > kSpareBytes) break;
      spare_bytes_ += bytes;
      spare_.push_back(std::move(batch));
    }
  }
  writing_.clear();  // what the pool did not take
}

void PcSampler::CollectPcSamples() {
  if (const std::uint64_t range = StopPcSampling(); range > 0) CollectStopped(range);
}

void PcSampler::FetchLocked(CUcontext ctx) {
  PcSamplingBuffers& buffers = *pc_sampling_buffers_;
  CUpti_PCSamplingData& data = buffers.data;
  // The device of the whole fetch: every record comes from ctx_.
  std::uint32_t device_id = 0;
  if (const CUptiResult result = cuptiGetDeviceId(ctx, &device_id); result != CUPTI_SUCCESS) {
    LogError(kErrorPrefix, "[KOVRA] cuptiGetDeviceId FAILED: ", static_cast<int>(result));
    device_id = 0;
  }
  std::unique_ptr<Staged> batch;
  if (!spare_.empty()) {
    batch = std::move(spare_.back());
    spare_.pop_back();
    spare_bytes_ -= std::min(spare_bytes_, batch->Bytes());
  } else {
    batch = std::make_unique<Staged>();
  }
  batch->range = stop_range_;
  batch->device_id = device_id;
  for (;;) {
    data.totalNumPcs = 0;
    data.remainingNumPcs = 0;
    data.droppedSamples = 0;
    CUpti_PCSamplingGetDataParams params{};
    params.size = CUpti_PCSamplingGetDataParamsSize;
    params.ctx = ctx;
    params.pcSamplingData = &data;
    const CUptiResult result = cuptiPCSamplingGetData(&params);
    const std::size_t fetched = std::min(data.totalNumPcs, PcSamplingBuffers::kRecords);
    // CUPTI says "more" either by result 8 or by a remaining count.
    const bool more = result == CUPTI_ERROR_OUT_OF_MEMORY || data.remainingNumPcs > 0;
    const bool ok = result == CUPTI_SUCCESS || result == CUPTI_ERROR_OUT_OF_MEMORY;
    if (!ok) {
      LogError(kErrorPrefix, "[PC Sampling] cuptiPCSamplingGetData FAILED: ", CuptiResultText(result));
    } else {
      // Samples the hardware could not hold never become records; they are
      // only counted.
      if (data.droppedSamples > 0) CountLoss(LossSource::kPcSampling, data.droppedSamples);
      LogInfo(kInfoPrefix, "[PC Sampling] Collected ", fetched, " PC records",
              more ? " (more remaining)." : ".");
    }
    // Staged as compact copies, so the buffers are free for the next fetch at
    // once. The names are ours now, also those of a failed fetch, whose
    // records are not written.
    const std::size_t n = buffers.stall_reasons_per_record;
    // Room for the whole fetch at once: grown record by record, a fetch
    // reallocated (and faulted in) its staging a dozen times.
    std::size_t stall_total = batch->stalls.size();
    if (ok) {
      for (std::size_t j = 0; j < fetched; ++j) {
        const CUpti_PCSamplingPCData& pc = buffers.records[j];
        if (pc.stallReason != nullptr) stall_total += std::min(pc.stallReasonCount, n);
      }
    }
    batch->stalls.reserve(stall_total);
    batch->records.reserve(batch->records.size() + fetched);
    for (std::size_t j = 0; j < fetched; ++j) {
      const CUpti_PCSamplingPCData& pc = buffers.records[j];
      StagedRecord record;
      record.cubin_crc = pc.cubinCrc;
      record.pc_offset = pc.pcOffset;
      record.function_name = pc.functionName;
      record.correlation_id = pc.correlationId;
      record.first_stall = static_cast<std::uint32_t>(batch->stalls.size());
      if (ok && pc.stallReason != nullptr) {
        const std::size_t reasons = std::min(pc.stallReasonCount, n);
        batch->stalls.insert(batch->stalls.end(), pc.stallReason, pc.stallReason + reasons);
        record.stalls = static_cast<std::uint32_t>(reasons);
      }
      batch->records.push_back(record);
    }
    buffers.Rearm(fetched);
    if (!ok) break;
    // A fetch that delivered nothing cannot make progress: stop rather than spin.
    if (!more || fetched == 0) break;
  }
  if (batch->records.empty()) {
    spare_bytes_ += batch->Bytes();
    spare_.push_back(std::move(batch));
  } else {
    staged_.push_back(std::move(batch));
  }
}

void PcSampler::WriteStaged(const Staged& batch) {
  if (batch.records.empty()) return;
  if (!reason_names_loaded_) {
    // The table is complete once sampling was configured, which comes before
    // any fetch: copied (and cut to fit a sample) once per session.
    std::lock_guard lock(stall_reason_mutex_);
    reason_names_.clear();
    for (const auto& [index, name] : stall_reason_names_) {
      if (index >= kReasonNamesKept) continue;  // named on demand
      if (index >= reason_names_.size()) reason_names_.resize(std::size_t{index} + 1);
      char cut[kStallNameBytes + 16];
      reason_names_[index] = CopyCut(cut, name);
    }
    reason_names_loaded_ = true;
  }
  // The "sourceFile is" lines of one fetch, written in one piece after it.
  console_lines_.clear();
  for (const StagedRecord& record : batch.records) PushSamples(batch, record, console_lines_);
  sink_.Flush();
  if (!console_lines_.empty()) WriteConsole(ConsoleStream::kOut, console_lines_);
  console_lines_.clear();
}

void PcSampler::ReleaseNames(Staged& batch) {
  // Names may be shared between records: each distinct one is freed once.
  fetched_names_.clear();
  for (const StagedRecord& r : batch.records) {
    if (r.function_name != nullptr) fetched_names_.push_back(r.function_name);
  }
  std::sort(fetched_names_.begin(), fetched_names_.end());
  const auto last = std::unique(fetched_names_.begin(), fetched_names_.end());
  for (auto it = fetched_names_.begin(); it != last; ++it) std::free(*it);
  fetched_names_.clear();
  batch.records.clear();
  batch.stalls.clear();
}

std::string_view PcSampler::ReasonName(std::uint32_t index,
                                       char (&scratch)[CUPTI_STALL_REASON_STRING_SIZE + 16]) {
  if (index < reason_names_.size() && !reason_names_[index].empty()) return reason_names_[index];
  const int n = std::snprintf(scratch, sizeof scratch, "Stall_%u", static_cast<unsigned>(index));
  const std::string_view unnamed(scratch, static_cast<std::size_t>(n));
  if (index < kReasonNamesKept) {
    // Kept, so the next sample of this reason is named without formatting.
    if (index >= reason_names_.size()) reason_names_.resize(std::size_t{index} + 1);
    reason_names_[index] = unnamed;
    return reason_names_[index];
  }
  return unnamed;
}

const PcSampler::Located& PcSampler::Locate(std::uint64_t cubin_crc, const char* function,
                                            std::uint64_t pc_offset) {
  const std::string_view name(function);
  const auto [first, last] = located_.equal_range(LocatedKey{cubin_crc, pc_offset});
  for (auto it = first; it != last; ++it) {
    if (it->second.function == name) return it->second;
  }
  const SourceLocator::Answer answer = sources_.Locate(cubin_crc, function, pc_offset);
  if (!answer.known_module || !SourceLocator::Lasting(answer.result)) {
    // Not settled (no image yet, or a failure worth asking again): asked
    // again next time, as the locator itself would.
    unsettled_.function.clear();
    unsettled_.answer = answer;
    EscapeTexts(unsettled_, name);
    return unsettled_;
  }
  Located& kept = located_.emplace(LocatedKey{cubin_crc, pc_offset}, Located{std::string(name), answer, {}, {}})->second;
  EscapeTexts(kept, name);
  return kept;
}

void PcSampler::EscapeTexts(Located& located, std::string_view function) {
  char cut[kSampleTextMax + 1];
  located.function_json.clear();
  AppendJsonQuoted(located.function_json, CopyCut(cut, function));
  located.file_json.clear();
  const SourceLocation* location = located.answer.known_module ? located.answer.location : nullptr;
  AppendJsonQuoted(located.file_json,
                   location != nullptr ? CopyCut(cut, location->file_name) : std::string_view());
}

void PcSampler::PushSamples(const Staged& batch, const StagedRecord& pc, std::string& console_lines) {
  if (pc.stalls == 0) return;
  char function[kSampleTextMax + 1];
  char file[kSampleTextMax + 1];
  char reason[kStallNameBytes + 16];
  // What every sample of the record shares is worked out once, at its first
  // sample with a count: a record without one asks nothing.
  const Located* located = nullptr;
  ProfileSample sample;
  for (std::uint32_t i = 0; i < pc.stalls; ++i) {
    const CUpti_PCSamplingStallReason& stall = batch.stalls[pc.first_stall + i];
    if (stall.samples == 0) continue;
    if (located == nullptr) {
      sample.device_id = batch.device_id;
      sample.corr_id = pc.correlation_id;
      sample.ts_ns = SystemTime100ns() * 100;
      sample.function_name =
          CopyCut(function, pc.function_name != nullptr ? pc.function_name : "unknown");
      // Located by the whole name: a name cut to fit the record would not be
      // found in the module.
      located = &Locate(pc.cubin_crc, pc.function_name != nullptr ? pc.function_name : function, pc.pc_offset);
      if (located->answer.known_module && !located->answer.location->file_name.empty()) {
        sample.source_file = CopyCut(file, located->answer.location->file_name);
        sample.source_line = located->answer.location->line;
      }
      sample.function_name_json = located->function_json;
      sample.source_file_json = located->file_json;
    }
    const SourceLocator::Answer& found = located->answer;
    if (found.known_module) {
      // Both lines join the fetch's batch, so standard output carries the same
      // bytes in the same order as if each were written on its own.
      if (IsDebugOutput()) {
        console_lines += kInfoPrefix;
        console_lines += "start getting source correlation\n";
      }
      if (found.result != CUPTI_SUCCESS) {
        LogError(kErrorPrefix, "[SASS Metrics] cuptiGetSassToSourceCorrelation FAILED: ",
                 CuptiResultText(found.result));
      }
      if (!found.location->file_name.empty()) {
        // This line goes to the console whatever the debug switch says.
        console_lines += "sourceFile is ";
        console_lines += found.location->file_name;
        console_lines += '\n';
      }
    }
    sample.sample_count = stall.samples;
    sample.stall_reason = stall.pcSamplingStallReasonIndex;
    sample.reason_name = ReasonName(stall.pcSamplingStallReasonIndex, reason);
    sink_.Push(sample);
  }
}

void PcSampler::FreeBuffers() {
  std::lock_guard lock(control_mutex_);
  // Records fetched and never written (a range still stopped at shutdown is
  // collected before this; these are only a failed set-up's leftovers).
  for (std::unique_ptr<Staged>& batch : staged_) ReleaseNames(*batch);
  staged_.clear();
  spare_.clear();
  spare_bytes_ = 0;
  pc_sampling_buffers_.reset();
  // The locator forgets its answers next, and the next session may name its
  // stall reasons afresh.
  located_.clear();
  reason_names_.clear();
  reason_names_loaded_ = false;
  state_ = State::kIdle;
}

std::size_t PcSampler::BufferBytes() const {
  std::lock_guard lock(control_mutex_);
  return pc_sampling_buffers_ != nullptr ? pc_sampling_buffers_->Bytes() : 0;
}

const void* PcSampler::BufferAddress() const {
  std::lock_guard lock(control_mutex_);
  return pc_sampling_buffers_ != nullptr ? pc_sampling_buffers_->records.get() : nullptr;
}

}  // namespace kovra
