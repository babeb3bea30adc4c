#include "monitor/monitor.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "logging/console.h"
#include "logging/logger.h"
#include "logging/losses.h"
#include "monitor/cupti_backend.h"
#include "monitor/event_ring.h"
#include "monitor/memory_handler.h"
#include "monitor/occupancy.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "profiling/call_stack.h"
#include "runtime/runtime.h"
#include "runtime/wall_clock.h"

namespace kovra::monitor {

namespace {

// An idle collector sleeps 1 ms, then twice as long after each pass that
// found nothing, up to 8 ms; any work brings it back to 1 ms. Waking a
// thousand times a second costs a visible share of a core on virtual
// machines, where timer wake-ups are expensive, while a few milliseconds more
// before a record is written change nothing: CUPTI's buffers are flushed
// every 100 ms anyway, and a producer waits far longer for room (50 ms) than
// the collector sleeps.
constexpr std::int64_t kIdleSleepNs = 1'000'000;
constexpr std::int64_t kMaxIdleSleepNs = 8'000'000;
constexpr std::int64_t kFlushPeriodNs = 100'000'000;

// Changed only while no collector runs (before it starts, after it is joined);
// the collector reads it without a lock.
std::unique_ptr<CuptiBackend> g_backend;
std::atomic<bool> g_started{false};
std::atomic<bool> g_running{false};
// A pointer so that a forked child, where the thread does not exist, can
// forget it without joining or destroying it.
std::unique_ptr<std::thread> g_collector;
// Wakes an idle collector at shutdown, so that ending a session does not wait
// out the collector's sleep. Replaced, never destroyed, in a forked child: the
// parent's collector may have held the lock at the fork.
struct CollectorWake {
  std::mutex mu;
  std::condition_variable cv;
};
CollectorWake* g_wake = new CollectorWake();
// Ring drops counted before this session, so shutdown reports its own.
std::uint64_t g_dropped_before_session = 0;

// A process that ends after init without shutdown: end the monitor before the
// runtime and the process-wide objects it writes through are destroyed. The
// handler is registered after those objects exist, so it runs first.
void ShutdownMonitorAtExit() { ShutdownMonitor(); }

void RegisterExitHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    GlobalEventRing();
    CallStackRegistry::Instance();
    DeviceLimitsCache::Instance();
    std::atexit(&ShutdownMonitorAtExit);
  });
}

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
// installed runtime changes: the process id is read once per session rather
// than once per record.
struct SessionView {
  const Runtime* runtime = nullptr;
  std::uint32_t pid = 0;
};
thread_local SessionView t_session;

std::uint32_t SessionPid(const Runtime& runtime) {
  if (t_session.runtime != &runtime) t_session = {&runtime, CurrentProcessId()};
  return t_session.pid;
}

// The fields kernel, copy and set events share. Every field is assigned, so an
// event object can be reused from record to record without reallocating its
// texts.
template <typename Event>
void FillTransferFields(Event& e, const ActivityRecord& r, const Runtime& runtime) {
  e.pid = SessionPid(runtime);
  e.app = runtime.AppName();
  e.session_id = runtime.SessionId();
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
void WriteKernel(const ActivityRecord& r, const Runtime& runtime, Logger& logger) {
  thread_local KernelEvent e;
  FillTransferFields(e, r, runtime);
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

void WriteMemcpy(const ActivityRecord& r, const Runtime& runtime, Logger& logger) {
  thread_local MemcpyEvent e;
  FillTransferFields(e, r, runtime);
  e.bytes = r.bytes;
  e.copy_kind = CopyKindName(r.copy_kind);
  e.src_kind = MemoryKindName(r.src_kind);
  e.dst_kind = MemoryKindName(r.dst_kind);
  logger.LogMemcpy(e);
}

void WriteMemset(const ActivityRecord& r, const Runtime& runtime, Logger& logger) {
  thread_local MemsetEvent e;
  FillTransferFields(e, r, runtime);
  e.bytes = r.bytes;
  logger.LogMemset(e);
}

void WriteMemory(const ActivityRecord& r, const Runtime& runtime, Logger& logger) {
  thread_local MemoryEvent e;
  e.pid = SessionPid(runtime);
  e.app = runtime.AppName();
  e.session_id = runtime.SessionId();
  FillMemoryEvent(e, r);
  logger.LogMemory(e);
}

void WriteProfileSample(const ActivityRecord& r, const Runtime& runtime, Logger& logger) {
  thread_local ProfileSampleEvent e;
  e.pid = SessionPid(runtime);
  e.app = runtime.AppName();
  e.session_id = runtime.SessionId();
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

CuptiBackend* MonitorBackend() { return g_backend.get(); }

void InitMonitor(const MonitorOptions& options) {
  if (g_started.exchange(true)) return;
  SetDebugOutput(options.enable_debug_output);
  RegisterExitHandler();
  g_dropped_before_session = GlobalEventRing().DroppedCount();
  g_backend = std::make_unique<CuptiBackend>();
  g_backend->Initialize(options);
  g_running.store(true);
  try {
    g_collector = std::make_unique<std::thread>(&CollectorThreadMain);
  } catch (...) {
    // Leave the monitor stopped so that a later init can try again.
    g_running.store(false);
    g_backend->Shutdown();
    g_backend.reset();
    g_started.store(false);
    throw;
  }
}

void StartMonitor() {
  if (g_backend) g_backend->Start();
}

void StopMonitor() {
  if (g_backend) g_backend->Stop();
}

void ShutdownMonitor() {
  if (!g_started.exchange(false)) return;
  if (g_backend) g_backend->Shutdown();
  {
    std::lock_guard lock(g_wake->mu);
    g_running.store(false);
  }
  g_wake->cv.notify_all();
  if (g_collector && g_collector->joinable()) g_collector->join();
  g_collector.reset();
  g_backend.reset();
  const std::uint64_t dropped = GlobalEventRing().DroppedCount() - g_dropped_before_session;
  if (dropped > 0) {
    LogInfo(kInfoPrefix, "Event ring overflow: ", dropped, " activity records dropped");
  }
}

void AbandonInForkedChild() {
  // Only this thread exists here. The collector and CUPTI's threads stayed in
  // the parent, and the backend's CUPTI state is the parent's: forget both
  // without touching them, and the records the parent had not written yet.
  // Kept reachable, never used: a leak checker would count them otherwise.
  [[maybe_unused]] static std::thread* abandoned_collector = nullptr;
  [[maybe_unused]] static CuptiBackend* abandoned_backend = nullptr;
  [[maybe_unused]] static CollectorWake* abandoned_wake = nullptr;
  abandoned_collector = g_collector.release();
  abandoned_backend = g_backend.release();
  abandoned_wake = std::exchange(g_wake, new CollectorWake());
  g_running.store(false);
  g_started.store(false);
  GlobalEventRing().ResetInForkedChild();
}

void NotifyScopeStart(const std::string& name) {
  if (g_backend) g_backend->OnScopeStart(name);
}

void NotifyScopeStop(const std::string& name) {
  if (g_backend) g_backend->OnScopeStop(name);
}

void WriteRecord(const ActivityRecord& record) {
  const Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr || !runtime->GetLogger()) {
    // No session to write it to: a line that could not be written.
    CountLoss(LossSource::kWrite);
    return;
  }
  Logger& logger = *runtime->GetLogger();
  switch (record.kind) {
    case RecordKind::Kernel:
      WriteKernel(record, *runtime, logger);
      break;
    case RecordKind::Memcpy:
      WriteMemcpy(record, *runtime, logger);
      break;
    case RecordKind::Memset:
      WriteMemset(record, *runtime, logger);
      break;
    case RecordKind::Memory:
      WriteMemory(record, *runtime, logger);
      break;
    case RecordKind::PcSample:
      WriteProfileSample(record, *runtime, logger);
      break;
    default:
      // A kind no writer knows (a damaged record): it cannot become a line.
      CountLoss(LossSource::kWrite);
      break;
  }
}

bool DrainOne() {
  // The collector's one record: popped into and reused, so a pass allocates
  // nothing and zeroes no kilobyte.
  thread_local ActivityRecord record;
  if (!GlobalEventRing().TryPop(record)) return false;
  WriteRecord(record);
  return true;
}

bool WriteLossRecords(LossCounts& reported) {
  const Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr || !runtime->GetLogger() || !runtime->RecordsStarted()) return false;
  const LossCounts now = CurrentLosses();
  bool wrote = false;
  for (std::size_t i = 0; i < kLossSourceCount; ++i) {
    if (now[i] <= reported[i]) continue;
    RecordsLostEvent event;
    event.pid = SessionPid(*runtime);
    event.app = runtime->AppName();
    event.session_id = runtime->SessionId();
    event.ts_ns = WallClockNs();
    event.source = static_cast<LossSource>(i);
    // A failed subscription is a loss of unknown size: one record, count 0,
    // with the reason it failed.
    event.count = event.source == LossSource::kSubscribe ? 0 : now[i] - reported[i];
    if (event.source == LossSource::kSubscribe) event.reason = SubscribeFailureReason();
    // When the line itself cannot be written the count stays unreported and
    // goes out with a later attempt, once writing works again.
    if (runtime->GetLogger()->LogRecordsLost(event)) {
      reported[i] = now[i];
      wrote = true;
    }
  }
  return wrote;
}

namespace {

// Records the collector itself produces while it walks activity buffers.
void WriteOwnRecord(void* /*context*/, const ActivityRecord& record) { WriteRecord(record); }

std::size_t WalkBuffers() { return g_backend ? g_backend->WalkCompletedBuffers() : 0; }

// Everything still queued: the records in the ring and the buffers not
// walked yet.
void DrainEverything() {
  do {
    while (DrainOne()) {
    }
  } while (WalkBuffers() > 0);
}

}  // namespace

void CollectorThreadMain() {
  // Kept across sessions: the flush period runs on from the previous collector.
  static std::int64_t last_flush_ns = SteadyNowNs();
  EventRing::ConsumerScope consumer(GlobalEventRing(), &WriteOwnRecord, nullptr);
  // Losses before this session are the previous session's.
  const Runtime* runtime = CurrentRuntime();
  LossCounts reported = runtime != nullptr ? runtime->LossBaseline() : CurrentLosses();
  std::int64_t idle_sleep_ns = kIdleSleepNs;
  if (g_running.load()) {
    do {
      bool progress = DrainOne();
      if (!progress) progress = WalkBuffers() > 0;
      if (progress) {
        idle_sleep_ns = kIdleSleepNs;
      } else {
        std::unique_lock lock(g_wake->mu);
        g_wake->cv.wait_for(lock, std::chrono::nanoseconds(idle_sleep_ns), [] { return !g_running.load(); });
        idle_sleep_ns = std::min(2 * idle_sleep_ns, kMaxIdleSleepNs);
      }
      if (SteadyNowNs() - last_flush_ns > kFlushPeriodNs) {
        // With a backlog over the budget there is work enough, and a flush
        // could wait on a delivery that itself waits for the backlog to go.
        if (g_started.load() && g_backend &&
            g_backend->completed_buffers().QueuedBytes() <= CompletedBuffers::kSoftBudgetBytes) {
          cuptiActivityFlushAll(0);
        }
        WriteLossRecords(reported);
        last_flush_ns = SteadyNowNs();
      }
    } while (g_running.load());
  }
  DrainEverything();
  // Every buffer CUPTI will deliver has been walked: a launch still waiting
  // for its record now never gets it.
  if (g_backend) g_backend->ExpireAllPending();
  WriteLossRecords(reported);
}

}  // namespace kovra::monitor
