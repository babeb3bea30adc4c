#pragma once

#include "logging/losses.h"
#include "monitor/activity_record.h"

namespace kovra::monitor {

// Turns what the collector takes (activity records, loss counts) into the
// running session's lines (monitor_session.h). Collector thread only: each
// kind of event is one object of the thread, reused from record to record.

// Writes one record as its line (nothing without a session: counted as a
// write loss, as is a record of a kind no writer knows).
void WriteRecord(const ActivityRecord& record);

// Writes a "records_lost" line for every loss counted since `reported` and
// moves `reported` on for those written; false when nothing was written (no
// new loss, no session whose records have started, or a failed write).
bool WriteLossRecords(LossCounts& reported);

}  // namespace kovra::monitor
