#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kovra {

// A file opened for appending with its own write buffer, shared with other
// processes that open it too. Every write goes to the end of the file.
//
// Errors are sticky, like a stream's bad state: after a failed write Good()
// stays false and buffered bytes that did not reach the file are discarded,
// until Close(). EndsMidLine() tells whether the last bytes that did reach the
// file stopped inside a line, so whoever reopens it can start on a fresh line;
// it survives Close() and a reopen of the same path, since the file on disk
// still ends that way until a write succeeds.
class AppendFile {
 public:
  static constexpr std::size_t kDefaultBufferBytes = 64 * 1024;

  explicit AppendFile(std::size_t buffer_bytes = kDefaultBufferBytes);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens (creating when missing) `path`; closes a file open before. False on
  // failure, leaving no file attached and Good() false.
  bool Open(const std::string& path);
  bool IsOpen() const noexcept { return handle_ != kNoHandle; }
  // An attached file with no failed write since it was opened.
  bool Good() const noexcept { return IsOpen() && !failed_; }
  bool EndsMidLine() const noexcept { return ends_mid_line_; }
  // Size of the attached file in bytes as the system reports it, buffered
  // bytes not included; 0 when unknown.
  std::uint64_t FileSize() const noexcept;

  // Appends `line` and one line feed. False, with nothing appended, when the
  // file is bad or the write this needed failed.
  bool AppendLine(std::string_view line) noexcept;
  // Appends raw bytes. Nothing happens when !Good().
  void Append(std::string_view bytes) noexcept;
  // Writes the buffer out. False when the file is bad or the write failed.
  bool Flush() noexcept;
  // Lines that were accepted but never reached the file because a write
  // failed (a full disk, say) since the last call; resets the count. A line
  // cut by the failed write counts as lost.
  std::uint64_t TakeDiscardedLines() noexcept;
  // Flushes and detaches the file. False when a write or the close failed.
  // EndsMidLine() keeps its value, also across a reopen of the same path.
  bool Close() noexcept;

 private:
  static constexpr std::intptr_t kNoHandle = -1;

  // OS parts, one implementation per platform.
  static std::intptr_t OpenNative(const std::string& path) noexcept;
  static bool CloseNative(std::intptr_t handle) noexcept;
  // Writes all of `bytes`; returns how many reached the file before an error.
  static std::size_t WriteNative(std::intptr_t handle, std::string_view bytes, bool* ok) noexcept;
  static std::uint64_t SizeNative(std::intptr_t handle) noexcept;

  // Returns how many bytes reached the file.
  std::size_t WriteThrough(std::string_view bytes) noexcept;

  std::intptr_t handle_ = kNoHandle;
  std::string path_;  // of the last Open, to know a reopen of the same file
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool failed_ = false;
  std::uint64_t discarded_lines_ = 0;
  // The last byte that reached the file was not a line feed.
  bool ends_mid_line_ = false;
};

}  // namespace kovra
