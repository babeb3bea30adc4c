#pragma once

// The cases of the loss-path table (loss_paths_test.cpp): each one runs a
// recording session in which one way of losing records is made to happen,
// through the simulated platform's fault controls or a narrow seam, and says
// where the lost kernels must be counted.

#include <functional>
#include <string>
#include <vector>

#include "logging/json_check.h"

namespace kovra::monitor::testing {

// The files of one session, read back as JSON objects. A line that is not one
// whole object (cut by a full disk) is kept out of `*_records` and counted.
struct Recording {
  std::vector<::kovra::testing::JsonValue> device;
  std::vector<::kovra::testing::JsonValue> scope;
  std::vector<::kovra::testing::JsonValue> system;
  int unreadable_lines = 0;
};

// What one case did, for the checks shared by every case.
struct SessionRun {
  std::string base;   // log_path of the session
  int launched = 0;   // kernels the program launched while the session ran
};

struct LossCase {
  std::string name;
  // Runs the session (init, work, shutdown) with its fault; fills `run`.
  std::function<void(SessionRun& run)> session;
  // The records_lost source the lost kernels are counted under.
  std::string source;
  // The lost kernels' API side expires unmatched and counts as pending too.
  bool pending_too = false;
  // The loss is learnt after the collector's last records_lost line (the
  // device file is closed, or its backend gone): only the summary has it.
  bool summary_only = false;
  // Lines other than the lost kernels' may be lost as well (a full disk), so
  // lines plus losses cover the kernels rather than equal them.
  bool at_least = false;
  // Checks of its own, after the shared ones.
  std::function<void(const SessionRun& run, const Recording& files)> check;
};

// The cases that need a process file size limit (a full disk); empty where
// the platform has none.
std::vector<LossCase> FullDiskCases();

// Reads the three files of the session at `base`.
Recording ReadRecording(const std::string& base);

// The number a member spells, or 0 when it is missing.
long long Number(const ::kovra::testing::JsonValue& object, const std::string& key);

// Lines of `type` in `lines`.
int CountType(const std::vector<::kovra::testing::JsonValue>& lines, const std::string& type);

}  // namespace kovra::monitor::testing
