#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logging/device_info.h"
#include "logging/host_sample.h"
#include "logging/losses.h"

namespace kovra {

// One kernel execution (device channel). Times are wall-clock nanoseconds;
// api_* are 0 when the causing API call is not known. Without details the
// launch, size and occupancy fields stay 0 or empty.
struct KernelEvent {
  std::uint32_t pid = 0;
  std::string app;
  std::string name;
  std::string platform;
  std::string session_id;
  std::uint32_t device_id = 0;
  std::uint32_t stream_id = 0;
  std::int64_t start_ns = 0;
  std::int64_t end_ns = 0;
  std::int64_t api_start_ns = 0;
  std::int64_t api_exit_ns = 0;
  std::string grid;   // "(x,y,z)", empty without details
  std::string block;  // "(x,y,z)", empty without details
  bool has_details = false;
  std::int32_t dyn_shared_bytes = 0;
  std::int32_t num_regs = 0;
  std::uint64_t static_shared_bytes = 0;
  std::uint64_t local_bytes = 0;
  std::uint64_t const_bytes = 0;
  float occupancy = 0.0f;
  float reg_occupancy = 0.0f;
  float smem_occupancy = 0.0f;
  float warp_occupancy = 0.0f;
  float block_occupancy = 0.0f;
  std::string limiting_resource;  // "warps", "registers", "shared_mem", "blocks" or empty
  std::int32_t max_active_blocks = 0;
  std::uint32_t corr_id = 0;
  std::uint32_t local_mem_total = 0;
  std::uint8_t cache_config_requested = 0;
  std::uint8_t cache_config_executed = 0;
  std::uint32_t shared_mem_executed = 0;
  std::string user_scope;
  std::int32_t scope_depth = 0;
  std::string stack_trace;
  // The graph and graph node of a kernel a graph launch ran; 0 for any other
  // kernel, whose line then has neither member.
  std::uint32_t graph_id = 0;
  std::uint64_t graph_node_id = 0;
};

// One memory copy (device channel).
struct MemcpyEvent {
  std::uint32_t pid = 0;
  std::string app;
  std::string name;
  std::string platform;
  std::string session_id;
  std::uint32_t device_id = 0;
  std::uint32_t stream_id = 0;
  std::int64_t start_ns = 0;
  std::int64_t end_ns = 0;
  std::int64_t api_start_ns = 0;
  std::int64_t api_exit_ns = 0;
  std::uint32_t corr_id = 0;
  std::string user_scope;
  std::int32_t scope_depth = 0;
  std::string stack_trace;
  std::uint64_t bytes = 0;
  std::string copy_kind;  // CopyKindName
  std::string src_kind;   // MemoryKindName
  std::string dst_kind;   // MemoryKindName
};

// One memory set (device channel): the copy's fields up to `bytes`.
struct MemsetEvent {
  std::uint32_t pid = 0;
  std::string app;
  std::string name;
  std::string platform;
  std::string session_id;
  std::uint32_t device_id = 0;
  std::uint32_t stream_id = 0;
  std::int64_t start_ns = 0;
  std::int64_t end_ns = 0;
  std::int64_t api_start_ns = 0;
  std::int64_t api_exit_ns = 0;
  std::uint32_t corr_id = 0;
  std::string user_scope;
  std::int32_t scope_depth = 0;
  std::string stack_trace;
  std::uint64_t bytes = 0;
};

// One program-counter sample group or one SASS sample (scope channel).
struct ProfileSampleEvent {
  std::uint32_t pid = 0;
  std::string app;
  std::string session_id;
  std::int64_t ts_ns = 0;
  std::uint32_t device_id = 0;
  std::int32_t corr_id = 0;
  std::uint32_t sample_count = 0;  // 0: no stall information
  std::uint32_t stall_reason = 0;
  std::string reason_name;
  std::string source_file;
  std::string function_name;
  std::uint32_t source_line = 0;
  std::string metric_name;  // empty: no metric value
  std::uint64_t metric_value = 0;
  std::uint32_t pc_offset = 0;
};

// Begin or end of a user scope (scope channel).
struct ScopeEvent {
  std::uint64_t scope_id = 0;  // kept for the caller; never written
  std::uint32_t pid = 0;
  std::string app;
  std::string session_id;
  std::string name;
  std::string tag;
  std::int64_t ts_ns = 0;
  HostSample host;
  std::vector<DeviceSample> devices;
  std::string user_scope;
  std::int32_t scope_depth = 0;
};

// Text of CUPTI's memcpy kind code ("HtoD", ..., "Unknown").
std::string CopyKindName(std::uint32_t code);
// Text of CUPTI's memory kind code ("Pageable", ..., "Unknown").
std::string MemoryKindName(std::uint32_t code);

// Input of LogRecordsLost (device channel): `count` records of one cause that
// did not make it into the files. A failed subscription has count 0.
struct RecordsLostEvent {
  std::uint32_t pid = 0;
  std::string app;
  std::string session_id;
  std::int64_t ts_ns = 0;
  LossSource source = LossSource::kRing;
  std::uint64_t count = 0;
  // Why GPU tracing did not start; written as the last member of a subscribe
  // line only.
  std::string reason;
};

}  // namespace kovra
