#pragma once

// The output of one recording session: three log channels and one writer per
// record type. Each writer formats its line into a private per-thread buffer
// without any lock and hands it to the channel, whose lock covers only the
// append. Open and Close replace the channels and must not overlap a writer;
// the session guarantees that by its start-up and tear-down order.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/gpu_records.h"
#include "logging/log_channel.h"
#include "logging/logger_options.h"
#include "logging/system_records.h"

namespace kovra {

// Every record type, in the order a session summary lists them.
enum class RecordType : std::uint8_t {
  kKernel,
  kMemcpy,
  kMemset,
  kRecordsLost,
  kScopeBegin,
  kScopeEnd,
  kProfileSample,
  kInit,
  kRunInfo,
  kSystemStart,
  kSystemStop,
  kSystemSample,
  kSessionSummary,
  kShutdown,
  kMemory,
};
inline constexpr std::size_t kRecordTypeCount = 15;

// The "type" text of a record.
std::string_view RecordTypeName(RecordType type);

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
  // Once after init when the process is one rank of a distributed job.
  void LogRunInfo(const RunInfoEvent& event);
  void LogSystemStart(const SystemEvent& event);
  void LogSystemStop(const SystemEvent& event);
  void LogSystemSample(const SystemEvent& event);

  // GPU event records (device channel) and scope records (scope channel).
  void LogKernel(const KernelEvent& event);
  void LogMemcpy(const MemcpyEvent& event);
  void LogMemset(const MemsetEvent& event);
  void LogMemory(const MemoryEvent& event);
  void LogProfileSample(const ProfileSampleEvent& event);
  // Profile-sample lines formatted by FormatProfileSampleLine, each followed
  // by a line feed, written in one batch; `line_count` of them (0: counted).
  void LogProfileSampleLines(std::string_view lines, std::size_t line_count = 0);
  void LogScopeBegin(const ScopeEvent& event);
  void LogScopeEnd(const ScopeEvent& event);

  // Loss reports (device channel) and the session's closing summary (system
  // channel). A loss report that cannot be written is not counted as a loss
  // itself: the caller keeps its count and tries again later.
  bool LogRecordsLost(const RecordsLostEvent& event);
  void LogSessionSummary(const SessionSummaryEvent& event);

  // The end of a session's device and scope files: their shutdown lines, then
  // both closed, so every line they were given is in the file or counted lost.
  void FinishDataChannels(const ShutdownEvent& event);
  // Writes out the system file's buffered lines; true when they reached it.
  bool FlushSystem();
  // The session summary and the shutdown line of the system file, which is
  // then closed. True when both reached the file.
  bool FinishSystemChannel(const SessionSummaryEvent& summary, const ShutdownEvent& event);
  // The system channel's current file, for messages about it.
  std::string SystemFileName() const;

  // Lines since Open that reached the files, per record type, for the record
  // types with at least one (an init line counts once per channel), in
  // summary order. Lines still in a channel's buffer are not counted yet.
  std::vector<std::pair<std::string_view, std::uint64_t>> WrittenCounts() const;

 private:
  void WriteAll(RecordType type, std::string_view line);
  // Writes one line to `channel` and counts it when it was accepted.
  bool Write(LogChannel& channel, RecordType type, std::string_view line, bool count_loss = true);
  // Closes and destroys one channel, keeping what reached its files.
  void CloseChannel(std::unique_ptr<LogChannel>& channel);

  LoggerOptions options_;
  std::unique_ptr<LogChannel> device_;
  std::unique_ptr<LogChannel> scope_;
  std::unique_ptr<LogChannel> system_;
  // Lines that reached the files of channels already closed, per type.
  std::array<std::uint64_t, kRecordTypeCount> delivered_closed_{};
};

}  // namespace kovra
