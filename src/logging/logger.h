#pragma once

// The output of one recording session: three log channels and one writer per
// record type. Each writer formats its line into a private per-thread buffer
// without any lock and hands it to the channel, whose lock covers only the
// append. Open and Close replace the channels and must not overlap a writer;
// the session guarantees that by its start-up and tear-down order.

#include <memory>

#include "logging/gpu_records.h"
#include "logging/log_channel.h"
#include "logging/logger_options.h"
#include "logging/system_records.h"

namespace kovra {

class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Closes, stores the options and creates the three channels. False, with no
  // channels, only for an empty base path; files that fail to open do not
  // make it fail.
  bool Open(LoggerOptions options);
  // Closes and destroys the channels; does nothing when none exist.
  void Close();

  const LoggerOptions& options() const noexcept { return options_; }
  bool is_open() const noexcept { return device_ != nullptr; }

  // Lifecycle and system records: init and shutdown go to device, scope and
  // system in that order; the system records to the system channel.
  void LogInit(const InitEvent& event);
  void LogShutdown(const ShutdownEvent& event);
  void LogSystemStart(const SystemEvent& event);
  void LogSystemStop(const SystemEvent& event);
  void LogSystemSample(const SystemEvent& event);

  // GPU event records (device channel) and scope records (scope channel).
  void LogKernel(const KernelEvent& event);
  void LogMemcpy(const MemcpyEvent& event);
  void LogMemset(const MemsetEvent& event);
  void LogProfileSample(const ProfileSampleEvent& event);
  void LogScopeBegin(const ScopeEvent& event);
  void LogScopeEnd(const ScopeEvent& event);

 private:
  void WriteAll(std::string_view line);

  LoggerOptions options_;
  std::unique_ptr<LogChannel> device_;
  std::unique_ptr<LogChannel> scope_;
  std::unique_ptr<LogChannel> system_;
};

}  // namespace kovra
