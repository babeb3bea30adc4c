#include "monitor/activity_events.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "logging/gpu_records.h"
#include "logging/logger.h"
#include "monitor/api_context.h"
#include "monitor/memory_handler.h"
#include "monitor/monitor_session.h"
#include "platform/process.h"
#include "profiling/call_stack.h"
#include "platform/thread_object.h"

namespace kovra::monitor {

namespace {

void AppendInt(std::string& text, std::int32_t value) {
  char digits[12];  // -2147483648
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, end);
}

void SetShape(std::string& text, std::int32_t x, std::int32_t y, std::int32_t z) {
  text.assign(1, '(');
  AppendInt(text, x);
  text.push_back(',');
  AppendInt(text, y);
  text.push_back(',');
  AppendInt(text, z);
  text.push_back(')');
}

void SetStackText(std::string& text, std::uint64_t hash) {
  if (hash == 0) {
    text.clear();
  } else {
    text.assign(CallStackRegistry::Instance().LookupView(hash));
  }
}

// The collector's view of the session it writes for, refreshed when the
// session changes: the process id is read once per session rather
// than once per record.
struct SessionView {
  const MonitorSession* session = nullptr;
  std::uint32_t pid = 0;
};
thread_local SessionView t_session;

std::uint32_t SessionPid(const MonitorSession& session) {
  if (t_session.session != &session) t_session = {&session, CurrentProcessId()};
  return t_session.pid;
}

// The fields kernel, copy and set events share. Every field is assigned, so an
// event object can be reused from record to record without reallocating its
// texts.
template <typename Event>
void FillTransferFields(Event& e, const ActivityRecord& r, const MonitorSession& session) {
  e.pid = SessionPid(session);
  e.app = session.AppName();
  e.session_id = session.SessionId();
  e.name = r.name;
  e.platform = "cuda";
  e.device_id = r.device_id;
  e.stream_id = static_cast<std::uint32_t>(r.stream_id);
  SetStackText(e.stack_trace, r.stack_hash);
  e.user_scope = r.user_scope;
  e.scope_depth = r.scope_depth;
  e.start_ns = r.start_ns;
  // Wrapping: a damaged record's times must not make the sum undefined.
  e.end_ns = static_cast<std::int64_t>(static_cast<std::uint64_t>(r.start_ns) + static_cast<std::uint64_t>(r.duration_ns));
  e.api_start_ns = r.api_start_ns;
  e.api_exit_ns = r.api_exit_ns;
  e.corr_id = r.corr_id;
}

// One event object per kind on the collector thread, reused for every record.
void WriteKernel(const ActivityRecord& r, const MonitorSession& session, Logger& logger) {
  KernelEvent& e = ThreadObject<KernelEvent>();
  FillTransferFields(e, r, session);
  e.has_details = r.has_details;
  e.local_mem_total = r.local_mem_total;
  e.cache_config_requested = r.cache_config_requested;
  e.cache_config_executed = r.cache_config_executed;
  e.shared_mem_executed = r.shared_mem_executed;
  e.graph_id = r.graph_id;
  e.graph_node_id = r.graph_node_id;
  e.const_bytes = 0;
  if (r.has_details) {
    SetShape(e.grid, r.grid_x, r.grid_y, r.grid_z);
    SetShape(e.block, r.block_x, r.block_y, r.block_z);
    e.dyn_shared_bytes = r.dyn_shared_bytes;
    e.num_regs = r.num_regs;
    e.static_shared_bytes = static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.static_shared_bytes));
    e.local_bytes = static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.local_bytes));
    e.occupancy = r.occupancy;
    e.reg_occupancy = r.reg_occupancy;
    e.smem_occupancy = r.smem_occupancy;
    e.warp_occupancy = r.warp_occupancy;
    e.block_occupancy = r.block_occupancy;
    e.limiting_resource = r.limiting_resource;
    e.max_active_blocks = r.max_active_blocks;
  } else {
    e.grid.clear();
    e.block.clear();
    e.dyn_shared_bytes = 0;
    e.num_regs = 0;
    e.static_shared_bytes = 0;
    e.local_bytes = 0;
    e.occupancy = 0.0f;
    e.reg_occupancy = 0.0f;
    e.smem_occupancy = 0.0f;
    e.warp_occupancy = 0.0f;
    e.block_occupancy = 0.0f;
    e.limiting_resource.clear();
    e.max_active_blocks = 0;
  }
  logger.LogKernel(e);
}

void WriteMemcpy(const ActivityRecord& r, const MonitorSession& session, Logger& logger) {
  MemcpyEvent& e = ThreadObject<MemcpyEvent>();
  FillTransferFields(e, r, session);
  e.bytes = r.bytes;
  e.copy_kind = CopyKindName(r.copy_kind);
  e.src_kind = MemoryKindName(r.src_kind);
  e.dst_kind = MemoryKindName(r.dst_kind);
  logger.LogMemcpy(e);
}

void WriteMemset(const ActivityRecord& r, const MonitorSession& session, Logger& logger) {
  MemsetEvent& e = ThreadObject<MemsetEvent>();
  FillTransferFields(e, r, session);
  e.bytes = r.bytes;
  logger.LogMemset(e);
}

void WriteMemory(const ActivityRecord& r, const MonitorSession& session, Logger& logger) {
  MemoryEvent& e = ThreadObject<MemoryEvent>();
  e.pid = SessionPid(session);
  e.app = session.AppName();
  e.session_id = session.SessionId();
  FillMemoryEvent(e, r);
  logger.LogMemory(e);
}

void WriteProfileSample(const ActivityRecord& r, const MonitorSession& session, Logger& logger) {
  ProfileSampleEvent& e = ThreadObject<ProfileSampleEvent>();
  e.pid = SessionPid(session);
  e.app = session.AppName();
  e.session_id = session.SessionId();
  e.ts_ns = r.start_ns;
  e.device_id = r.device_id;
  e.corr_id = static_cast<std::int32_t>(r.corr_id);
  e.sample_count = r.sample_count;
  e.stall_reason = r.stall_reason;
  e.reason_name = r.reason_name;
  e.source_file = r.source_file;
  e.function_name = r.function_name;
  e.source_line = r.source_line;
  e.metric_name = r.metric_name;
  e.metric_value = r.metric_value;
  e.pc_offset = r.pc_offset;
  logger.LogProfileSample(e);
}

}  // namespace

void WriteRecord(const ActivityRecord& record) {
  const MonitorSession* session = CurrentMonitorSession();
  if (session == nullptr || !session->GetLogger()) {
    // No session to write it to: a line that could not be written.
    CountLoss(LossSource::kWrite);
    return;
  }
  Logger& logger = *session->GetLogger();
  switch (record.kind) {
    case RecordKind::Kernel:
      WriteKernel(record, *session, logger);
      break;
    case RecordKind::Memcpy:
      WriteMemcpy(record, *session, logger);
      break;
    case RecordKind::Memset:
      WriteMemset(record, *session, logger);
      break;
    case RecordKind::Memory:
      WriteMemory(record, *session, logger);
      break;
    case RecordKind::PcSample:
      WriteProfileSample(record, *session, logger);
      break;
    default:
      // A kind no writer knows (a damaged record): it cannot become a line.
      CountLoss(LossSource::kWrite);
      break;
  }
}

bool WriteLossRecords(LossCounts& reported) {
  const MonitorSession* session = CurrentMonitorSession();
  if (session == nullptr || !session->GetLogger() || !session->RecordsStarted()) return false;
  const LossCounts now = CurrentLosses();
  bool wrote = false;
  for (std::size_t i = 0; i < kLossSourceCount; ++i) {
    if (now[i] <= reported[i]) continue;
    RecordsLostEvent event;
    event.pid = SessionPid(*session);
    event.app = session->AppName();
    event.session_id = session->SessionId();
    event.ts_ns = ApiClockNs();
    event.source = static_cast<LossSource>(i);
    // A failed subscription is a loss of unknown size: one record, count 0,
    // with the reason it failed.
    event.count = event.source == LossSource::kSubscribe ? 0 : now[i] - reported[i];
    if (event.source == LossSource::kSubscribe) event.reason = SubscribeFailureReason();
    // When the line itself cannot be written the count stays unreported and
    // goes out with a later attempt, once writing works again.
    if (session->GetLogger()->LogRecordsLost(event)) {
      reported[i] = now[i];
      wrote = true;
    }
  }
  return wrote;
}

}  // namespace kovra::monitor
