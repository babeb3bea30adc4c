#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logging/utf8.h"
#include "monitor/cupti_handler.h"

namespace kovra::monitor {

// What an ActivityRecord stands for; the collector writes one logger event per kind.
enum class RecordKind : std::uint8_t {
  Kernel = 0,
  PcSample = 1,
  Memcpy = 4,
  Memset = 5,
  Memory = 6,  // an allocation or a free (track_memory)
};

// One GPU event on its way from a CUPTI thread to the collector thread. A plain
// value: producers fill one on their stack (numbers 0, texts empty to start with)
// and the ring copies it. Texts are fixed arrays so that a push allocates nothing;
// only reason_name, set for program-counter samples, owns heap storage.
struct ActivityRecord {
  std::uint32_t device_id = 0;
  char name[128] = {};
  RecordKind kind = RecordKind::Kernel;
  std::uint64_t stream_id = 0;
  std::int64_t start_ns = 0;
  std::int64_t api_start_ns = 0;
  std::int64_t api_exit_ns = 0;
  std::int64_t duration_ns = 0;
  bool has_details = false;
  std::int32_t grid_x = 0;
  std::int32_t grid_y = 0;
  std::int32_t grid_z = 0;
  std::int32_t block_x = 0;
  std::int32_t block_y = 0;
  std::int32_t block_z = 0;
  std::int32_t dyn_shared_bytes = 0;
  std::int32_t static_shared_bytes = 0;
  std::int32_t local_bytes = 0;
  std::int32_t num_regs = 0;
  float occupancy = 0.0f;
  float reg_occupancy = 0.0f;
  float smem_occupancy = 0.0f;
  float warp_occupancy = 0.0f;
  float block_occupancy = 0.0f;
  char limiting_resource[16] = {};
  std::int32_t max_active_blocks = 0;
  std::uint32_t corr_id = 0;
  char source_file[256] = {};
  std::uint32_t source_line = 0;
  char function_name[256] = {};
  std::uint32_t sample_count = 0;
  std::uint32_t stall_reason = 0;
  std::string reason_name;
  char user_scope[256] = {};
  std::int32_t scope_depth = 0;
  std::uint64_t stack_hash = 0;
  std::uint32_t local_mem_total = 0;
  std::uint8_t cache_config_requested = 0;
  std::uint8_t cache_config_executed = 0;
  std::uint32_t shared_mem_executed = 0;
  std::uint64_t bytes = 0;
  std::uint32_t copy_kind = 0;
  std::uint32_t src_kind = 0;
  std::uint32_t dst_kind = 0;
  // The executed-instruction count a SASS PcSample carries (empty name: none).
  char metric_name[32] = {};
  std::uint64_t metric_value = 0;
  std::uint32_t pc_offset = 0;
  // An allocation or free: its address, CUPTI's operation type, memory kind
  // and pool type (bytes above holds its size).
  std::uint64_t address = 0;
  std::uint32_t memory_op = 0;
  std::uint32_t memory_kind = 0;
  std::uint32_t pool_type = 0;
  // The graph and node a graph launch ran the kernel from; 0 otherwise.
  std::uint32_t graph_id = 0;
  std::uint64_t graph_node_id = 0;
};

// Copies `text` into a fixed text field, always terminated, cut to at most N-1
// bytes without splitting a UTF-8 character. The text is data, never a format.
template <std::size_t N>
void CopyText(char (&field)[N], const char* text) {
  // Up to N bytes: one past the field's room tells whether the cut splits a
  // character. Never beyond the text's terminator.
  std::size_t length = 0;
  if (text != nullptr) {
    while (length < N && text[length] != '\0') ++length;
  }
  CopyUtf8Cut(field, std::string_view(text, length));
}

template <std::size_t N>
void CopyText(char (&field)[N], const std::string& text) {
  CopyText(field, text.c_str());
}

// What the API call left under its correlation id, copied into the record its
// activity record became: the same for kernels, copies, sets and memory.
inline void CopyApiSide(ActivityRecord& a, const LaunchMetadata& e) {
  a.scope_depth = static_cast<std::int32_t>(e.scope_depth);
  a.stack_hash = e.stack_hash;
  CopyText(a.user_scope, e.user_scope);
  a.api_start_ns = e.api_start_ns;
  a.api_exit_ns = e.api_exit_ns;
}

}  // namespace kovra::monitor
