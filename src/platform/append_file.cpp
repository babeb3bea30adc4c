#include "platform/append_file.h"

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

void AppendFile::WriteThrough(std::string_view bytes) noexcept {
  if (bytes.empty()) return;
  bool ok = true;
  const std::size_t written = WriteNative(handle_, bytes, &ok);
  if (written > 0) ends_mid_line_ = bytes[written - 1] != '\n';
  if (!ok) failed_ = true;
}

bool AppendFile::Flush() noexcept {
  if (!Good()) {
    used_ = 0;
    return false;
  }
  const std::size_t pending = used_;
  used_ = 0;
  WriteThrough(std::string_view(buffer_.get(), pending));
  return !failed_;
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

void AppendFile::AppendLine(std::string_view line) noexcept {
  if (!Good()) return;
  if (line.size() + 1 > capacity_ - used_) {
    if (!Flush()) return;
    if (line.size() + 1 > capacity_) {
      // Too big for the buffer: straight to the file, line feed included, so
      // the file never holds it without its end.
      WriteThrough(line);
      if (!failed_) WriteThrough("\n");
      return;
    }
  }
  std::memcpy(buffer_.get() + used_, line.data(), line.size());
  used_ += line.size();
  buffer_[used_++] = '\n';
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
