#include "profiling/sass_metrics.h"

#include <cupti_profiler_target.h>
#include <cupti_target.h>

#include <cstdint>
#include <string_view>

#include "logging/console.h"
#include "logging/losses.h"
#include "profiling/cupti_text.h"
#include "profiling/source_correlation.h"

namespace kovra {

// The sizes CUPTI publishes for the blocks of this API.
static_assert(CUpti_Device_GetChipName_Params_STRUCT_SIZE == 32);
static_assert(CUpti_SassMetrics_GetProperties_Params_STRUCT_SIZE == 56);
static_assert(CUpti_SassMetricsSetConfig_Params_STRUCT_SIZE == 36);
static_assert(CUpti_SassMetricsEnable_Params_STRUCT_SIZE == 25);
static_assert(CUpti_SassMetricsGetDataProperties_Params_STRUCT_SIZE == 40);
static_assert(CUpti_SassMetricsFlushData_Params_STRUCT_SIZE == 40);
static_assert(sizeof(CUpti_SassMetrics_Data) == 48);
static_assert(sizeof(CUpti_SassMetrics_InstanceValue) == 16);

bool InitializeProfiler() {
  CUpti_Profiler_Initialize_Params params{};
  params.structSize = CUpti_Profiler_Initialize_Params_STRUCT_SIZE;
  return cuptiProfilerInitialize(&params) == CUPTI_SUCCESS;
}

SassMetrics::SassMetrics(const ProfilingContext& context, SourceLocator& sources,
                         IProfileSampleSink& sink)
    : context_(context), sources_(sources), sink_(sink) {}

void SassMetrics::ConfigureSassMetrics() {
  const CUcontext ctx = context_.Get();
  if (ctx == nullptr) return;
  // Without it every SASS call below answers "not initialized"; a refusal
  // here shows up as that answer and ends the set-up silently.
  InitializeProfiler();

  CUpti_Device_GetChipName_Params chip{};
  chip.structSize = CUpti_Device_GetChipName_Params_STRUCT_SIZE;
  chip.deviceIndex = 0;
  if (cuptiDeviceGetChipName(&chip) != CUPTI_SUCCESS || chip.pChipName == nullptr) return;

  CUpti_SassMetrics_GetProperties_Params properties{};
  properties.structSize = CUpti_SassMetrics_GetProperties_Params_STRUCT_SIZE;
  properties.pChipName = chip.pChipName;
  properties.pMetricName = kSassInstExecutedMetric;
  if (cuptiSassMetricsGetProperties(&properties) != CUPTI_SUCCESS) return;

  std::lock_guard lock(config_mutex_);
  if (sass_metrics_config_ == nullptr) {
    sass_metrics_config_ = std::make_unique<SassMetricsConfig>();
    CUpti_SassMetrics_Config config{};
    config.metricId = properties.metric.metricId;
    config.outputGranularity = CUPTI_SASS_METRICS_OUTPUT_GRANULARITY_GPU;
    sass_metrics_config_->configs.push_back(config);
  }

  CUpti_SassMetricsSetConfig_Params set{};
  set.structSize = CUpti_SassMetricsSetConfig_Params_STRUCT_SIZE;
  set.numOfMetricConfig = sass_metrics_config_->configs.size();
  set.pConfigs = sass_metrics_config_->configs.data();
  set.deviceIndex = 0;
  const CUptiResult result = cuptiSassMetricsSetConfig(&set);
  if (result != CUPTI_SUCCESS && result != CUPTI_ERROR_INVALID_OPERATION) return;

  CUpti_SassMetricsEnable_Params enable{};
  enable.structSize = CUpti_SassMetricsEnable_Params_STRUCT_SIZE;
  enable.ctx = ctx;
  enable.enableLazyPatching = 1;
  cuptiSassMetricsEnable(&enable);
}

bool SassMetrics::TakeCounts() {
  const CUcontext ctx = context_.Get();
  if (ctx == nullptr) return false;

  CUpti_SassMetricsGetDataProperties_Params properties{};
  properties.structSize = CUpti_SassMetricsGetDataProperties_Params_STRUCT_SIZE;
  properties.ctx = ctx;
  if (cuptiSassMetricsGetDataProperties(&properties) != CUPTI_SUCCESS) return false;
  const std::size_t records = properties.numOfPatchedInstructionRecords;
  const std::size_t instances = properties.numOfInstances;
  if (records == 0) return false;

  std::unique_ptr<Counts> counts;
  {
    std::lock_guard lock(counts_mutex_);
    if (!spare_.empty()) {
      counts = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (counts == nullptr) counts = std::make_unique<Counts>();
  counts->instances = instances;
  counts->records.assign(records, CUpti_SassMetrics_Data{});
  counts->values.assign(records * instances, CUpti_SassMetrics_InstanceValue{});
  for (std::size_t i = 0; i < records; ++i) {
    counts->records[i].structSize = sizeof(CUpti_SassMetrics_Data);
    counts->records[i].pInstanceValues = instances > 0 ? &counts->values[i * instances] : nullptr;
  }
  CUpti_SassMetricsFlushData_Params flush{};
  flush.structSize = CUpti_SassMetricsFlushData_Params_STRUCT_SIZE;
  flush.ctx = ctx;
  flush.numOfPatchedInstructionRecords = records;
  flush.numOfInstances = instances;
  flush.pMetricsData = counts->records.data();
  const bool flushed = cuptiSassMetricsFlushData(&flush) == CUPTI_SUCCESS;
  if (flushed) {
    counts->names.clear();
    counts->name_offsets.clear();
    for (const CUpti_SassMetrics_Data& record : counts->records) {
      if (record.functionName == nullptr) {
        counts->name_offsets.push_back(SIZE_MAX);
        continue;
      }
      counts->name_offsets.push_back(counts->names.size());
      counts->names.append(record.functionName);
      counts->names.push_back('\0');
    }
  }
  std::lock_guard lock(counts_mutex_);
  (flushed ? taken_ : spare_).push_back(std::move(counts));
  return flushed;
}

void SassMetrics::WriteCounts() {
  std::unique_ptr<Counts> counts;
  {
    std::lock_guard lock(counts_mutex_);
    if (taken_.empty()) return;
    counts = std::move(taken_.front());
    taken_.erase(taken_.begin());
  }
  const std::size_t instances = counts->instances;
  char function[kSampleTextMax + 1];
  char file[kSampleTextMax + 1];
  std::uint64_t unattributed = 0;
  for (std::size_t i = 0; i < counts->records.size(); ++i) {
    const CUpti_SassMetrics_Data& record = counts->records[i];
    const char* name = counts->name_offsets[i] == SIZE_MAX ? nullptr : counts->names.data() + counts->name_offsets[i];
    // An instruction of a module that was not captured, or that the source
    // look-up refuses, gives no record: it is counted as lost, so the files
    // say that counts are missing.
    const SourceLocator::Answer found = sources_.LocateByLow32(record.cubinCrc, name, record.pcOffset);
    if (!found.known_module) {
      ++unattributed;
      continue;
    }
    if (found.result != CUPTI_SUCCESS) {
      LogError(kErrorPrefix, "Correlation failed with error: ", CuptiResultText(found.result));
      ++unattributed;
      continue;
    }
    const SourceLocation& location = *found.location;
    if (location.line == 0) {
      LogInfo(kInfoPrefix, "Correlation successful, but Line Number is 0. Check for -lineinfo.");
    }
    ProfileSample sample;
    sample.source_file = CopyCut(file, location.file_name);
    sample.source_line = location.line;
    sample.function_name = CopyCut(function, name != nullptr ? name : "");
    sample.metric_name = kSassInstExecutedMetric;
    // One metric is configured, so every instance value is a share of its count.
    for (std::size_t k = 0; k < instances; ++k) sample.metric_value += counts->values[i * instances + k].value;
    sample.pc_offset = record.pcOffset;
    sink_.Push(sample);
  }
  sink_.Flush();
  if (unattributed > 0) CountLoss(LossSource::kSassMetrics, unattributed);
  std::lock_guard lock(counts_mutex_);
  spare_.push_back(std::move(counts));
}

void SassMetrics::FlushSassMetrics() {
  if (TakeCounts()) WriteCounts();
}

void SassMetrics::FreeConfig() {
  std::lock_guard lock(config_mutex_);
  sass_metrics_config_.reset();
}

bool SassMetrics::IsConfigured() const {
  std::lock_guard lock(config_mutex_);
  return sass_metrics_config_ != nullptr;
}

}  // namespace kovra
