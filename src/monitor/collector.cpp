#include "monitor/collector.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "logging/losses.h"
#include "monitor/activity_events.h"
#include "monitor/cupti_backend.h"
#include "monitor/event_ring.h"
#include "monitor/monitor_session.h"
#include "platform/clock.h"
#include "platform/thread_object.h"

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

// The backend whose buffers the collector walks, and the monitor's started
// flag; set before the collector starts, cleared after it is joined.
CuptiBackend* g_backend = nullptr;
const std::atomic<bool>* g_started = nullptr;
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

void CollectorThreadMain() {
  // Kept across sessions: the flush period runs on from the previous collector.
  static std::int64_t last_flush_ns = SteadyNowNs();
  EventRing::ConsumerScope consumer(GlobalEventRing(), &WriteOwnRecord, nullptr);
  // Losses before this session are the previous session's.
  const MonitorSession* session = CurrentMonitorSession();
  LossCounts reported = session != nullptr ? session->LossBaseline() : CurrentLosses();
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
        if (g_started != nullptr && g_started->load() && g_backend != nullptr &&
            g_backend->completed_buffers().QueuedBytes() <= CompletedBuffers::kSoftBudgetBytes) {
          g_backend->FlushCompletedBuffers();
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

}  // namespace

bool DrainOne() {
  // The collector's one record: popped into and reused, so a pass allocates
  // nothing and zeroes no kilobyte.
  ActivityRecord& record = ThreadObject<ActivityRecord>();
  if (!GlobalEventRing().TryPop(record)) return false;
  WriteRecord(record);
  return true;
}

void StartCollector(CuptiBackend& backend, const std::atomic<bool>& started) {
  g_backend = &backend;
  g_started = &started;
  g_running.store(true);
  try {
    g_collector = std::make_unique<std::thread>(&CollectorThreadMain);
  } catch (...) {
    g_running.store(false);
    g_backend = nullptr;
    g_started = nullptr;
    throw;
  }
}

void StopCollector() {
  {
    std::lock_guard lock(g_wake->mu);
    g_running.store(false);
  }
  g_wake->cv.notify_all();
  if (g_collector && g_collector->joinable()) g_collector->join();
  g_collector.reset();
  g_backend = nullptr;
  g_started = nullptr;
}

void AbandonCollectorInForkedChild() {
  // Kept reachable, never used: a leak checker would count them otherwise.
  [[maybe_unused]] static std::thread* abandoned_collector = nullptr;
  [[maybe_unused]] static CollectorWake* abandoned_wake = nullptr;
  abandoned_collector = g_collector.release();
  abandoned_wake = std::exchange(g_wake, new CollectorWake());
  g_running.store(false);
  g_backend = nullptr;
  g_started = nullptr;
}

}  // namespace kovra::monitor
