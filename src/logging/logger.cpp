#include "logging/logger.h"

#include <utility>

#include "logging/record_format.h"
#include "platform/thread_object.h"

namespace kovra {
namespace {

// The private buffer a writer formats into: one per thread, reused across
// lines so a record costs no allocation once the buffer has grown.
struct LineBufferTag {};

std::string& LineBuffer() {
  constexpr std::size_t kKeepBytes = 1 << 20;
  std::string& buffer = ThreadObject<std::string, LineBufferTag>();
  // A single huge line (a 10,000-character name) should not pin its memory.
  if (buffer.capacity() > kKeepBytes) std::string().swap(buffer);
  buffer.clear();
  return buffer;
}

}  // namespace

Logger::~Logger() { Close(); }

bool Logger::Open(LoggerOptions options) {
  Close();
  delivered_closed_.fill(0);
  options_ = std::move(options);
  if (options_.base_path.empty()) return false;
  device_ = std::make_unique<LogChannel>("device", options_);
  scope_ = std::make_unique<LogChannel>("scope", options_);
  system_ = std::make_unique<LogChannel>("system", options_);
  return true;
}

void Logger::Close() {
  CloseChannel(device_);
  CloseChannel(scope_);
  CloseChannel(system_);
}

void Logger::CloseChannel(std::unique_ptr<LogChannel>& channel) {
  if (!channel) return;
  channel->Close();
  for (std::size_t i = 0; i < kRecordTypeCount; ++i) {
    delivered_closed_[i] += channel->DeliveredLines(static_cast<std::uint8_t>(i));
  }
  channel.reset();
}

std::string_view RecordTypeName(RecordType type) {
  constexpr std::array<std::string_view, kRecordTypeCount> kNames = {
      "kernel_event", "memcpy_event", "memset_event", "records_lost", "scope_begin",
      "scope_end",    "profile_sample", "init",       "run_info",     "system_start", "system_stop",
      "system_sample", "session_summary", "shutdown", "memory_event"};
  return kNames[static_cast<std::size_t>(type)];
}

bool Logger::Write(LogChannel& channel, RecordType type, std::string_view line, bool count_loss) {
  static_assert(kRecordTypeCount <= AppendFile::kTagCount, "a record type is a channel's line tag");
  return channel.Write(line, count_loss, static_cast<std::uint8_t>(type));
}

void Logger::WriteAll(RecordType type, std::string_view line) {
  if (device_) Write(*device_, type, line);
  if (scope_) Write(*scope_, type, line);
  if (system_) Write(*system_, type, line);
}

std::vector<std::pair<std::string_view, std::uint64_t>> Logger::WrittenCounts() const {
  std::vector<std::pair<std::string_view, std::uint64_t>> counts;
  for (std::size_t i = 0; i < kRecordTypeCount; ++i) {
    std::uint64_t lines = delivered_closed_[i];
    for (const LogChannel* channel : {device_.get(), scope_.get(), system_.get()}) {
      if (channel != nullptr) lines += channel->DeliveredLines(static_cast<std::uint8_t>(i));
    }
    if (lines != 0) counts.emplace_back(RecordTypeName(static_cast<RecordType>(i)), lines);
  }
  return counts;
}

void Logger::FinishDataChannels(const ShutdownEvent& event) {
  std::string& line = LineBuffer();
  FormatShutdownLine(line, event);
  if (device_) Write(*device_, RecordType::kShutdown, line);
  if (scope_) Write(*scope_, RecordType::kShutdown, line);
  CloseChannel(device_);
  CloseChannel(scope_);
}

bool Logger::FlushSystem() { return system_ && system_->Flush(); }

bool Logger::FinishSystemChannel(const SessionSummaryEvent& summary, const ShutdownEvent& event) {
  if (!system_) return false;
  const auto delivered = [this](RecordType type) { return system_->DeliveredLines(static_cast<std::uint8_t>(type)); };
  const std::uint64_t summaries = delivered(RecordType::kSessionSummary);
  const std::uint64_t shutdowns = delivered(RecordType::kShutdown);
  LogSessionSummary(summary);
  std::string& line = LineBuffer();
  FormatShutdownLine(line, event);
  Write(*system_, RecordType::kShutdown, line);
  system_->Flush();
  const bool complete = delivered(RecordType::kSessionSummary) > summaries && delivered(RecordType::kShutdown) > shutdowns;
  CloseChannel(system_);
  return complete;
}

std::string Logger::SystemFileName() const { return system_ ? system_->FileName() : std::string(); }

bool Logger::LogRecordsLost(const RecordsLostEvent& event) {
  if (!device_) return false;
  std::string& line = LineBuffer();
  FormatRecordsLostLine(line, event);
  return Write(*device_, RecordType::kRecordsLost, line, /*count_loss=*/false);
}

void Logger::LogSessionSummary(const SessionSummaryEvent& event) {
  if (!system_) return;
  std::string& line = LineBuffer();
  FormatSessionSummaryLine(line, event);
  Write(*system_, RecordType::kSessionSummary, line);
}

void Logger::LogInit(const InitEvent& event) {
  if (!device_ && !scope_ && !system_) return;
  std::string& line = LineBuffer();
  FormatInitLine(line, event, options_.system_rate_ms);
  WriteAll(RecordType::kInit, line);
}

void Logger::LogShutdown(const ShutdownEvent& event) {
  if (!device_ && !scope_ && !system_) return;
  std::string& line = LineBuffer();
  FormatShutdownLine(line, event);
  WriteAll(RecordType::kShutdown, line);
}

void Logger::LogRunInfo(const RunInfoEvent& event) {
  if (!system_) return;
  std::string& line = LineBuffer();
  FormatRunInfoLine(line, event);
  Write(*system_, RecordType::kRunInfo, line);
}

void Logger::LogSystemStart(const SystemEvent& event) {
  if (!system_) return;
  std::string& line = LineBuffer();
  FormatSystemLine(line, "system_start", event);
  Write(*system_, RecordType::kSystemStart, line);
}

void Logger::LogSystemStop(const SystemEvent& event) {
  if (!system_) return;
  std::string& line = LineBuffer();
  FormatSystemLine(line, "system_stop", event);
  Write(*system_, RecordType::kSystemStop, line);
}

void Logger::LogSystemSample(const SystemEvent& event) {
  if (!system_) return;
  std::string& line = LineBuffer();
  FormatSystemLine(line, "system_sample", event);
  Write(*system_, RecordType::kSystemSample, line);
}

void Logger::LogKernel(const KernelEvent& event) {
  if (!device_) return;
  std::string& line = LineBuffer();
  FormatKernelLine(line, event);
  Write(*device_, RecordType::kKernel, line);
}

void Logger::LogMemcpy(const MemcpyEvent& event) {
  if (!device_) return;
  std::string& line = LineBuffer();
  FormatMemcpyLine(line, event);
  Write(*device_, RecordType::kMemcpy, line);
}

void Logger::LogMemset(const MemsetEvent& event) {
  if (!device_) return;
  std::string& line = LineBuffer();
  FormatMemsetLine(line, event);
  Write(*device_, RecordType::kMemset, line);
}

void Logger::LogMemory(const MemoryEvent& event) {
  if (!device_) return;
  std::string& line = LineBuffer();
  FormatMemoryLine(line, event);
  Write(*device_, RecordType::kMemory, line);
}

void Logger::LogProfileSample(const ProfileSampleEvent& event) {
  if (!scope_) return;
  std::string& line = LineBuffer();
  FormatProfileSampleLine(line, event);
  Write(*scope_, RecordType::kProfileSample, line);
}

void Logger::LogProfileSampleLines(std::string_view lines, std::size_t line_count) {
  if (!scope_ || lines.empty()) return;
  scope_->WriteLines(lines, static_cast<std::uint8_t>(RecordType::kProfileSample), line_count);
}

void Logger::LogScopeBegin(const ScopeEvent& event) {
  if (!scope_) return;
  std::string& line = LineBuffer();
  FormatScopeLine(line, "scope_begin", event);
  Write(*scope_, RecordType::kScopeBegin, line);
}

void Logger::LogScopeEnd(const ScopeEvent& event) {
  if (!scope_) return;
  std::string& line = LineBuffer();
  FormatScopeLine(line, "scope_end", event);
  Write(*scope_, RecordType::kScopeEnd, line);
}

}  // namespace kovra
