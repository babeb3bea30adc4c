#pragma once
// The monitor's hooks for tests and benchmarks: what they drive or inspect
// below the monitor's face (monitor.h). Not for the recorder's own code.

#include "monitor/activity_events.h"  // WriteRecord, WriteLossRecords
#include "monitor/collector.h"        // DrainOne

namespace kovra::monitor {

class CuptiBackend;

// The session's backend, or null.
CuptiBackend* MonitorBackend();

}  // namespace kovra::monitor
