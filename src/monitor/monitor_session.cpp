#include "monitor/monitor_session.h"

#include <atomic>

namespace kovra::monitor {
namespace {

constinit std::atomic<MonitorSessionSource> g_source{nullptr};

}  // namespace

void SetMonitorSessionSource(MonitorSessionSource source) noexcept { g_source.store(source, std::memory_order_release); }

const MonitorSession* CurrentMonitorSession() noexcept {
  const MonitorSessionSource source = g_source.load(std::memory_order_acquire);
  return source != nullptr ? source() : nullptr;
}

}  // namespace kovra::monitor
