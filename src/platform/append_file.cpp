#include "platform/append_file.h"

#include <algorithm>
#include <cstring>

namespace kovra {

AppendFile::AppendFile(std::size_t buffer_bytes)
    : buffer_(new char[buffer_bytes > 0 ? buffer_bytes : 1]),
      capacity_(buffer_bytes > 0 ? buffer_bytes : 1) {}

AppendFile::~AppendFile() { Close(); }

bool AppendFile::Open(const std::string& path) {
  if (IsOpen()) Close();
  used_ = 0;
  failed_ = false;
  // A reopened file still ends where the last write left it.
  if (path != path_) {
    ends_mid_line_ = false;
    path_ = path;
  }
  handle_ = OpenNative(path);
  if (handle_ == kNoHandle) {
    failed_ = true;
    return false;
  }
  return true;
}

std::uint64_t AppendFile::FileSize() const noexcept {
  return IsOpen() ? SizeNative(handle_) : 0;
}

std::size_t AppendFile::WriteThrough(std::string_view bytes) noexcept {
  if (bytes.empty()) return 0;
  bool ok = true;
  const std::size_t written = WriteNative(handle_, bytes, &ok);
  if (written > 0) ends_mid_line_ = bytes[written - 1] != '\n';
  if (!ok) failed_ = true;
  return written;
}

std::uint64_t AppendFile::TakeDiscardedLines() noexcept {
  const std::uint64_t lines = discarded_lines_;
  discarded_lines_ = 0;
  return lines;
}

bool AppendFile::Flush() noexcept {
  const std::string_view pending(buffer_.get(), used_);
  used_ = 0;
  const std::size_t written = Good() ? WriteThrough(pending) : 0;
  if (written < pending.size()) {
    // Every line whose end did not reach the file is lost, the cut one too.
    const std::string_view lost = pending.substr(written);
    discarded_lines_ += static_cast<std::uint64_t>(std::count(lost.begin(), lost.end(), '\n'));
  }
  return Good();
}

void AppendFile::Append(std::string_view bytes) noexcept {
  if (!Good()) return;
  if (bytes.size() > capacity_ - used_) {
    if (!Flush()) return;
    if (bytes.size() > capacity_) {
      WriteThrough(bytes);
      return;
    }
  }
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

bool AppendFile::AppendLine(std::string_view line) noexcept {
  if (!Good()) return false;
  if (line.size() + 1 > capacity_ - used_) {
    if (!Flush()) return false;
    if (line.size() + 1 > capacity_) {
      // Too big for the buffer: straight to the file, line feed included, so
      // the file never holds it without its end.
      WriteThrough(line);
      if (!failed_) WriteThrough("\n");
      return !failed_;
    }
  }
  std::memcpy(buffer_.get() + used_, line.data(), line.size());
  used_ += line.size();
  buffer_[used_++] = '\n';
  return true;
}

bool AppendFile::Close() noexcept {
  if (!IsOpen()) {
    used_ = 0;
    return false;
  }
  const bool flushed = Flush();
  const bool closed = CloseNative(handle_);
  handle_ = kNoHandle;
  used_ = 0;
  failed_ = false;
  return flushed && closed;
}

}  // namespace kovra
