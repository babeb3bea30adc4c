#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kovra {

// The line feeds in `bytes`, found with memchr, which goes from one to the
// next in the C library's vector code: counting byte by byte showed in what
// a batch of lines costs to write.
std::uint64_t CountLineFeeds(std::string_view bytes) noexcept;

// A file opened for appending with its own write buffer, shared with other
// processes that open it too. Every write goes to the end of the file.
//
// Whole lines: the buffer only ever holds whole lines, and it reaches the file
// in one system call, as does a line too long for the buffer (with its line
// feed). Appends of other processes to the same file therefore never land
// inside one of our lines.
//
// Errors are sticky, like a stream's bad state: after a failed write Good()
// stays false until Close(). When a failed write cut a line (a full disk), the
// rest of that line is kept, and a reopen of the same path writes it before
// anything else, so the line ends up whole once space is back; the lines
// behind it in the buffer are lost and counted (TakeDiscardedLines).
//
// Lines that reached the file are counted by a small tag the caller gives with
// each line (its record type, say), so a caller can tell what is in the file,
// not only what it handed over. A write that succeeds counts the lines it
// took as they were handed over (a line holding a line feed of its own, which
// no JSON line does, counts once); one that fails counts the line feeds that
// reached the file.
class AppendFile {
 public:
  static constexpr std::size_t kDefaultBufferBytes = 64 * 1024;
  static constexpr std::size_t kTagCount = 16;

  explicit AppendFile(std::size_t buffer_bytes = kDefaultBufferBytes);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens (creating when missing) `path`; closes a file open before. When the
  // path is the one of the last open and a line of it was cut, the rest of
  // that line is written first; if that fails the file is open but not Good.
  // False on failure to open, leaving no file attached and Good() false.
  bool Open(const std::string& path);
  bool IsOpen() const noexcept { return handle_ != kNoHandle; }
  // An attached file with no failed write since it was opened.
  bool Good() const noexcept { return IsOpen() && !failed_; }
  // A line of the last file was cut by a failed write and is not finished yet.
  bool HasUnfinishedLine() const noexcept { return !unfinished_.empty(); }
  // Size of the attached file in bytes as the system reports it, buffered
  // bytes not included; 0 when unknown.
  std::uint64_t FileSize() const noexcept;

  // Appends `line` and one line feed. False, with nothing appended, when the
  // file is bad or the write this needed failed.
  // `tag` (below kTagCount) is what DeliveredLines counts the line under.
  bool AppendLine(std::string_view line, std::uint8_t tag = 0) noexcept;
  // The same, written to the file at once (after what the buffer holds).
  bool AppendLineNow(std::string_view line, std::uint8_t tag = 0) noexcept;
  // Appends `line_count` whole lines at once, each already ending with its
  // line feed (so `lines` ends with one), all under `tag`; with `now`, written
  // to the file at once. The lines reach the file as AppendLine would bring
  // them there, without taking them apart. False, with nothing appended, when
  // the file is bad or the write this needed failed before any of them was
  // taken; a write that fails later keeps a cut line for a reopen and counts
  // the lines after it as discarded, as for the buffer.
  bool AppendLines(std::string_view lines, std::size_t line_count, std::uint8_t tag = 0, bool now = false) noexcept;
  // Writes the buffer out. False when the file is bad or the write failed.
  bool Flush() noexcept;
  // Flushes and detaches the file. False when a write or the close failed.
  // An unfinished line is kept for a reopen of the same path.
  bool Close() noexcept;
  // Gives up an unfinished line (counted as discarded); for the last close.
  void AbandonUnfinishedLine() noexcept;

  // Lines that were accepted but never reached the file whole because a write
  // failed since the last call; resets the count.
  std::uint64_t TakeDiscardedLines() noexcept;
  // Lines of `tag` that reached a file whole since this object was built (a
  // cut line once it is finished), whatever files were opened meanwhile.
  std::uint64_t DeliveredLines(std::uint8_t tag) const noexcept;

 private:
  static constexpr std::intptr_t kNoHandle = -1;

  // OS parts, one implementation per platform. WriteNative writes `first`
  // then `second` with one system call where it can (more only after a
  // partial write); returns how many bytes reached the file, setting `ok`
  // false on an error.
  static std::intptr_t OpenNative(const std::string& path) noexcept;
  static bool CloseNative(std::intptr_t handle) noexcept;
  static std::size_t WriteNative(std::intptr_t handle, std::string_view first, std::string_view second,
                                 bool* ok) noexcept;
  static std::uint64_t SizeNative(std::intptr_t handle) noexcept;

  // Writes whole lines (`first` + `second`), `line_count` as they were
  // handed over, whose tags are `tags` in order; on a failure keeps the rest
  // of a cut line and counts the lines after it. False when the write failed.
  bool WriteLines(std::string_view first, std::string_view second, const std::uint8_t* tags,
                  std::size_t tag_count, std::uint64_t line_count) noexcept;
  bool FinishUnfinishedLine() noexcept;
  // Writes one line and its line feed past the buffer; false when none of it
  // reached the file (a cut line is kept and counts as written).
  bool WriteLineThrough(std::string_view line, std::uint8_t tag) noexcept;

  std::intptr_t handle_ = kNoHandle;
  std::string path_;  // of the last Open, to know a reopen of the same file
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool failed_ = false;
  std::string unfinished_;  // the rest of a line a failed write cut
  std::uint8_t unfinished_tag_ = 0;
  std::uint64_t discarded_lines_ = 0;
  // The tag of each line in the buffer, in order: a line takes at least its
  // line feed, so the buffer never holds more lines than bytes.
  std::unique_ptr<std::uint8_t[]> tags_;
  std::size_t buffered_lines_ = 0;
  std::uint64_t delivered_[kTagCount] = {};
};

}  // namespace kovra
