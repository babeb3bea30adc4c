#include "logging/logger.h"

#include <utility>

#include "logging/record_format.h"

namespace kovra {
namespace {

// The private buffer a writer formats into: one per thread, reused across
// lines so a record costs no allocation once the buffer has grown.
std::string& LineBuffer() {
  constexpr std::size_t kKeepBytes = 1 << 20;
  thread_local std::string buffer;
  // A single huge line (a 10,000-character name) should not pin its memory.
  if (buffer.capacity() > kKeepBytes) std::string().swap(buffer);
  buffer.clear();
  return buffer;
}

}  // namespace

Logger::~Logger() { Close(); }

bool Logger::Open(LoggerOptions options) {
  Close();
  options_ = std::move(options);
  if (options_.base_path.empty()) return false;
  device_ = std::make_unique<LogChannel>("device", options_);
  scope_ = std::make_unique<LogChannel>("scope", options_);
  system_ = std::make_unique<LogChannel>("system", options_);
  return true;
}

void Logger::Close() {
  if (device_) device_->Close();
  if (scope_) scope_->Close();
  if (system_) system_->Close();
  device_.reset();
  scope_.reset();
  system_.reset();
}

void Logger::WriteAll(std::string_view line) {
  if (device_) device_->Write(line);
  if (scope_) scope_->Write(line);
  if (system_) system_->Write(line);
}

void Logger::LogInit(const InitEvent& event) {
  if (!device_ && !scope_ && !system_) return;
  std::string& line = LineBuffer();
  FormatInitLine(line, event, options_.system_rate_ms);
  WriteAll(line);
}

void Logger::LogShutdown(const ShutdownEvent& event) {
  if (!device_ && !scope_ && !system_) return;
  std::string& line = LineBuffer();
  FormatShutdownLine(line, event);
  WriteAll(line);
}

void Logger::LogSystemStart(const SystemEvent& event) {
  if (!system_) return;
  std::string& line = LineBuffer();
  FormatSystemLine(line, "system_start", event);
  system_->Write(line);
}

void Logger::LogSystemStop(const SystemEvent& event) {
  if (!system_) return;
  std::string& line = LineBuffer();
  FormatSystemLine(line, "system_stop", event);
  system_->Write(line);
}

void Logger::LogSystemSample(const SystemEvent& event) {
  if (!system_) return;
  std::string& line = LineBuffer();
  FormatSystemLine(line, "system_sample", event);
  system_->Write(line);
}

void Logger::LogKernel(const KernelEvent& event) {
  if (!device_) return;
  std::string& line = LineBuffer();
  FormatKernelLine(line, event);
  device_->Write(line);
}

void Logger::LogMemcpy(const MemcpyEvent& event) {
  if (!device_) return;
  std::string& line = LineBuffer();
  FormatMemcpyLine(line, event);
  device_->Write(line);
}

void Logger::LogMemset(const MemsetEvent& event) {
  if (!device_) return;
  std::string& line = LineBuffer();
  FormatMemsetLine(line, event);
  device_->Write(line);
}

void Logger::LogProfileSample(const ProfileSampleEvent& event) {
  if (!scope_) return;
  std::string& line = LineBuffer();
  FormatProfileSampleLine(line, event);
  scope_->Write(line);
}

void Logger::LogScopeBegin(const ScopeEvent& event) {
  if (!scope_) return;
  std::string& line = LineBuffer();
  FormatScopeLine(line, "scope_begin", event);
  scope_->Write(line);
}

void Logger::LogScopeEnd(const ScopeEvent& event) {
  if (!scope_) return;
  std::string& line = LineBuffer();
  FormatScopeLine(line, "scope_end", event);
  scope_->Write(line);
}

}  // namespace kovra
