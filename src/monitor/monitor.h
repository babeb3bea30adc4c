#pragma once

#include <string>

#include "monitor/monitor_options.h"

namespace kovra::monitor {

// The monitor's face to the session: the runtime starts and ends it, user
// scopes notify it. InitMonitor also starts the collector thread, the one
// consumer of the event ring and the one writer of GPU records. All control
// calls come from the thread that runs init, shutdown and scopes.
void InitMonitor(const MonitorOptions& options);
void StartMonitor();
void StopMonitor();
void ShutdownMonitor();
void NotifyScopeStart(const std::string& name);
// In a child just forked from a process with a running monitor: leaves the
// monitor stopped, with nothing of the parent's left to write.
void AbandonInForkedChild();
void NotifyScopeStop(const std::string& name);

}  // namespace kovra::monitor
