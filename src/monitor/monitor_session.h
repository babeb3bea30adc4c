#pragma once
// The session the monitor writes for, as the library that runs sessions
// presents it. The monitor does not know who owns a session: the owner
// registers where the running one is found, and the collector and the sample
// sink ask for it at every record, so a record met between sessions is
// counted as lost, never written into the wrong files.

#include <memory>
#include <string>

#include "logging/losses.h"

namespace kovra {
class Logger;
}

namespace kovra::monitor {

class MonitorSession {
 public:
  virtual ~MonitorSession() = default;

  // The identity every line of the session carries.
  virtual const std::string& AppName() const noexcept = 0;
  virtual const std::string& SessionId() const noexcept = 0;
  // Where finished records and loss lines go; null when nothing can be written.
  virtual const std::shared_ptr<Logger>& GetLogger() const noexcept = 0;
  // Loss counts when the session began; its losses are what the counters
  // gained since.
  virtual const LossCounts& LossBaseline() const noexcept = 0;
  // True once the session's first line is out: loss lines come after it.
  virtual bool RecordsStarted() const noexcept = 0;
};

// The running session, or null. Called from the collector thread and the
// profiling thread as well as the session's own: the owner keeps the session
// alive while a monitor it started runs.
using MonitorSessionSource = const MonitorSession* (*)() noexcept;

// Where the monitor finds the running session; registered by the sessions'
// owner before it starts the monitor. Null: no session, ever.
void SetMonitorSessionSource(MonitorSessionSource source) noexcept;
// The running session, or null when none runs or no source is registered.
const MonitorSession* CurrentMonitorSession() noexcept;

}  // namespace kovra::monitor
