#pragma once

#include <string>

#include "logging/losses.h"
#include "monitor/activity_record.h"
#include "monitor/monitor_options.h"

namespace kovra::monitor {

class CuptiBackend;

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

// The collector thread's body and one step of it: true when a record was taken
// from the ring, whether or not it could be written.
void CollectorThreadMain();
bool DrainOne();
// Writes one record as the collector does (nothing without a session).
void WriteRecord(const ActivityRecord& record);

// Writes a "records_lost" line for every loss counted since `reported` and
// moves `reported` on for those written; false when nothing was written (no
// new loss, no session whose records have started, or a failed write).
bool WriteLossRecords(LossCounts& reported);

// The session's backend, or null; for tests and diagnostics.
CuptiBackend* MonitorBackend();

}  // namespace kovra::monitor
