#include "monitor/monitor.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "logging/console.h"
#include "monitor/collector.h"
#include "monitor/cupti_backend.h"
#include "monitor/event_ring.h"
#include "monitor/monitor_testing.h"
#include "monitor/occupancy.h"
#include "profiling/call_stack.h"

namespace kovra::monitor {

namespace {

// Changed only while no collector runs (before it starts, after it is joined);
// the collector reads it without a lock.
std::unique_ptr<CuptiBackend> g_backend;
std::atomic<bool> g_started{false};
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

}  // namespace

CuptiBackend* MonitorBackend() { return g_backend.get(); }

void InitMonitor(const MonitorOptions& options) {
  if (g_started.exchange(true)) return;
  SetDebugOutput(options.enable_debug_output);
  RegisterExitHandler();
  g_dropped_before_session = GlobalEventRing().DroppedCount();
  g_backend = std::make_unique<CuptiBackend>();
  g_backend->Initialize(options);
  try {
    StartCollector(*g_backend, g_started);
  } catch (...) {
    // Leave the monitor stopped so that a later init can try again.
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
  StopCollector();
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
  [[maybe_unused]] static CuptiBackend* abandoned_backend = nullptr;
  AbandonCollectorInForkedChild();
  abandoned_backend = g_backend.release();
  g_started.store(false);
  GlobalEventRing().ResetInForkedChild();
}

void NotifyScopeStart(const std::string& name) {
  if (g_backend) g_backend->OnScopeStart(name);
}

void NotifyScopeStop(const std::string& name) {
  if (g_backend) g_backend->OnScopeStop(name);
}

}  // namespace kovra::monitor
