#pragma once

// One log file of JSON lines ("device", "scope" or "system"), rotated by size.
//
// The channel owns its mutex and holds it for one appended line only; callers
// format their line before calling Write. A channel that cannot open its file
// stays enabled and tries again at each write. A failed write (full disk, file
// size limit) does not leave it dropping lines forever: the next Write closes
// and reopens the file, which first finishes a line the failure cut, so every
// line in the file is whole. Lines that could not be written are counted as
// write losses; a failure is reported once, not once per line.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/logger_options.h"
#include "platform/append_file.h"

namespace kovra {

class LogChannel {
 public:
  // Opens the file at once when the base path is not empty.
  LogChannel(std::string name, LoggerOptions options);
  ~LogChannel();
  LogChannel(const LogChannel&) = delete;
  LogChannel& operator=(const LogChannel&) = delete;

  // base_path "." name "." file_index ".log"
  std::string FileName() const;
  // Attaches the current file if none is attached yet.
  void Open();
  // Appends `line` (given without its line feed) and one line feed. True when
  // the line was accepted; a line that was not, and lines lost later by a
  // failed flush, are counted as write losses (the first only with
  // `count_loss`, so that a report of losses does not count itself).
  // `tag` (below AppendFile::kTagCount) is what DeliveredLines counts the line
  // under once it is in the file.
  bool Write(std::string_view line, bool count_loss = true, std::uint8_t tag = 0);
  // Writes out what is buffered. True when every line so far is in the file.
  bool Flush();
  // Lines of `tag` that reached this channel's files whole.
  std::uint64_t DeliveredLines(std::uint8_t tag) const;
  // Appends whole lines, each ending with its line feed, under one hold of
  // the lock; each line is accepted or lost (and counted) as Write would,
  // all under `tag`, and the files end up as with one Write per line. A
  // batch that fits in the current file is appended in one piece, not line
  // by line. Returns how many were accepted. `line_count`, when the caller
  // knows it, saves counting the line feeds of the batch; 0: counted here.
  std::size_t WriteLines(std::string_view lines, std::uint8_t tag = 0, std::size_t line_count = 0);
  // Detaches the file and disables the channel for good.
  void Close();

  const std::string& name() const noexcept { return name_; }
  // Test and diagnostic views; take the lock.
  std::int32_t file_index() const;
  std::uint64_t bytes_written() const;
  bool enabled() const;

 private:
  std::string FileNameLocked() const;
  std::string FileNameLocked(std::int32_t index) const;
  void OpenLocked();
  bool WriteLocked(std::string_view line, std::uint8_t tag);
  // Ends a file whose last write failed and attaches it again.
  void RecoverLocked();

  const std::string name_;
  const LoggerOptions options_;
  AppendFile file_;
  std::int32_t file_index_ = 0;
  // The oldest file of this channel's that is still kept (max_files).
  std::int32_t oldest_kept_index_ = 0;
  std::uint64_t bytes_written_ = 0;
  mutable std::mutex mutex_;
  bool enabled_ = false;
  // Lines are failing to reach the file; the failure has been reported.
  bool failing_ = false;
};

}  // namespace kovra
