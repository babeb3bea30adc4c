#include "logging/log_channel.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "logging/console.h"
#include "logging/losses.h"
#include "platform/file_system.h"

namespace kovra {

LogChannel::LogChannel(std::string name, LoggerOptions options)
    : name_(std::move(name)), options_(std::move(options)) {
  if (!options_.base_path.empty()) {
    enabled_ = true;
    // Nobody else can reach the channel yet, so no lock.
    OpenLocked();
  }
}

LogChannel::~LogChannel() { Close(); }

std::string LogChannel::FileName() const {
  std::lock_guard lock(mutex_);
  return FileNameLocked();
}

std::string LogChannel::FileNameLocked() const { return FileNameLocked(file_index_); }

std::string LogChannel::FileNameLocked(std::int32_t file_index) const {
  char index[16];
  auto [end, ec] = std::to_chars(index, index + sizeof(index), file_index);
  (void)ec;
  std::string path;
  path.reserve(options_.base_path.size() + name_.size() + 20);
  path.append(options_.base_path).append(".").append(name_).append(".");
  path.append(index, end).append(".log");
  return path;
}

void LogChannel::Open() {
  std::lock_guard lock(mutex_);
  OpenLocked();
}

void LogChannel::OpenLocked() {
  if (!enabled_ || file_.IsOpen()) return;
  const std::string path = FileNameLocked();
  const std::string parent = ParentDirectory(path);
  // A failure here shows in the open below.
  if (!parent.empty()) CreateDirectories(parent);
  if (file_.Open(path)) {
    bytes_written_ = 0;
  } else {
    LogError(kErrorPrefix, "Failed to open log file: ", path);
  }
}

void LogChannel::RecoverLocked() {
  // The same file goes on, so its rotation budget keeps what it holds.
  const std::uint64_t kept_bytes = bytes_written_;
  file_.Close();
  OpenLocked();
  if (file_.Good()) bytes_written_ += kept_bytes;
}

bool LogChannel::Write(std::string_view line, bool count_loss, std::uint8_t tag) {
  std::lock_guard lock(mutex_);
  const bool written = WriteLocked(line, tag);
  // One "Stream bad" line per failure episode: from the first line that could
  // not be written until a line is written again.
  if (written && file_.Good()) {
    failing_ = false;
  } else if (enabled_ && !failing_) {
    failing_ = true;
    LogError(kErrorPrefix, "[KOVRA-DEBUG] Write failed: Stream bad for '", name_, "' (Check Permissions/Path)");
  }
  // Lines accepted earlier and lost in a failed flush are counted as well.
  std::uint64_t lost = file_.TakeDiscardedLines();
  if (!written && count_loss) ++lost;
  CountLoss(LossSource::kWrite, lost);
  return written;
}

std::size_t LogChannel::WriteLines(std::string_view lines, std::uint8_t tag, std::size_t line_count) {
  std::lock_guard lock(mutex_);
  std::size_t accepted = 0;
  std::uint64_t refused = 0;
  // A batch of whole lines that fits in the current file goes in as it is:
  // no line of it would rotate the file, so taking it apart line by line
  // would only cost time. Otherwise, or when it is refused, line by line.
  if (enabled_ && !lines.empty() && lines.back() == '\n') {
    if (file_.IsOpen() && !file_.Good()) RecoverLocked();
    OpenLocked();
    if (file_.Good() && (options_.rotate_bytes == 0 || bytes_written_ + lines.size() <= options_.rotate_bytes)) {
      const std::size_t count = line_count > 0 ? line_count : static_cast<std::size_t>(CountLineFeeds(lines));
      if (file_.AppendLines(lines, count, tag, options_.flush_every_line)) {
        accepted = count;
        bytes_written_ += lines.size();
        lines = {};
      }
    }
  }
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    if (WriteLocked(line, tag)) {
      ++accepted;
    } else {
      ++refused;
    }
  }
  if (refused == 0 && file_.Good()) {
    failing_ = false;
  } else if (enabled_ && !failing_) {
    failing_ = true;
    LogError(kErrorPrefix, "[KOVRA-DEBUG] Write failed: Stream bad for '", name_, "' (Check Permissions/Path)");
  }
  CountLoss(LossSource::kWrite, file_.TakeDiscardedLines() + refused);
  return accepted;
}

bool LogChannel::WriteLocked(std::string_view line, std::uint8_t tag) {
  if (!enabled_) {
    LogError(kErrorPrefix, "Write failed: Channel '", name_, "' is not opened");
    return false;
  }
  if (file_.IsOpen() && !file_.Good()) RecoverLocked();
  OpenLocked();
  if (!file_.Good()) return false;
  const std::uint64_t line_bytes = line.size() + 1;
  if (options_.rotate_bytes != 0 && bytes_written_ + line_bytes > options_.rotate_bytes) {
    file_.Close();
    ++file_index_;
    bytes_written_ = 0;
    // Bounded disk use: the files of this logger beyond the newest max_files
    // go, oldest first. Files numbered below what this logger wrote, and
    // other sessions' files, are not ours to delete.
    while (options_.max_files != 0 &&
           static_cast<std::uint32_t>(file_index_ - oldest_kept_index_) >= options_.max_files) {
      RemoveFile(FileNameLocked(oldest_kept_index_++));
    }
    OpenLocked();
    if (!file_.Good()) return false;
  }
  const bool accepted = options_.flush_every_line ? file_.AppendLineNow(line, tag) : file_.AppendLine(line, tag);
  if (!accepted) return false;
  bytes_written_ += line_bytes;
  return true;
}

bool LogChannel::Flush() {
  std::lock_guard lock(mutex_);
  const bool flushed = file_.Flush();
  CountLoss(LossSource::kWrite, file_.TakeDiscardedLines());
  return flushed && !file_.HasUnfinishedLine();
}

std::uint64_t LogChannel::DeliveredLines(std::uint8_t tag) const {
  std::lock_guard lock(mutex_);
  return file_.DeliveredLines(tag);
}

void LogChannel::Close() {
  std::lock_guard lock(mutex_);
  file_.Close();
  file_.AbandonUnfinishedLine();
  CountLoss(LossSource::kWrite, file_.TakeDiscardedLines());
  enabled_ = false;
}

std::int32_t LogChannel::file_index() const {
  std::lock_guard lock(mutex_);
  return file_index_;
}

std::uint64_t LogChannel::bytes_written() const {
  std::lock_guard lock(mutex_);
  return bytes_written_;
}

bool LogChannel::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

}  // namespace kovra
