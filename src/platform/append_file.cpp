#include "platform/append_file.h"

#include <algorithm>
#include <cstring>

namespace kovra {

namespace {

std::uint64_t CountLines(std::string_view bytes) {
  return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

}  // namespace

AppendFile::AppendFile(std::size_t buffer_bytes)
    : buffer_(new char[buffer_bytes > 0 ? buffer_bytes : 1]),
      capacity_(buffer_bytes > 0 ? buffer_bytes : 1) {}

AppendFile::~AppendFile() { Close(); }

bool AppendFile::Open(const std::string& path) {
  if (IsOpen()) Close();
  used_ = 0;
  failed_ = false;
  if (path != path_) {
    // The cut line belongs to another file and can no longer be finished.
    AbandonUnfinishedLine();
    path_ = path;
  }
  handle_ = OpenNative(path);
  if (handle_ == kNoHandle) {
    failed_ = true;
    return false;
  }
  FinishUnfinishedLine();
  return true;
}

std::uint64_t AppendFile::FileSize() const noexcept {
  return IsOpen() ? SizeNative(handle_) : 0;
}

bool AppendFile::FinishUnfinishedLine() noexcept {
  if (unfinished_.empty()) return true;
  bool ok = true;
  const std::size_t written = WriteNative(handle_, unfinished_, {}, &ok);
  unfinished_.erase(0, written);
  if (!ok) failed_ = true;
  return ok;
}

bool AppendFile::WriteLines(std::string_view first, std::string_view second) noexcept {
  bool ok = true;
  const std::size_t written = WriteNative(handle_, first, second, &ok);
  if (ok) return true;
  failed_ = true;
  // What did not reach the file: the rest of `first`, then `second`.
  const std::string_view rest_first = first.substr(std::min(written, first.size()));
  const std::string_view rest_second = second.substr(written > first.size() ? written - first.size() : 0);
  const char last = written == 0                ? '\n'
                    : written <= first.size() ? first[written - 1]
                                              : second[written - first.size() - 1];
  if (last == '\n') {
    discarded_lines_ += CountLines(rest_first) + CountLines(rest_second);
    return false;
  }
  // The failure cut a line, which is on disk in part: keep the rest of it, to
  // be written before anything else once the file takes writes again. Lines
  // are whole in what we write, so its end is in what is left.
  const std::size_t end_first = rest_first.find('\n');
  const std::string_view cut_rest =
      end_first != std::string_view::npos ? rest_first.substr(0, end_first + 1) : rest_first;
  const std::string_view cut_rest_second =
      end_first != std::string_view::npos ? std::string_view() : rest_second.substr(0, rest_second.find('\n') + 1);
  try {
    unfinished_.assign(cut_rest).append(cut_rest_second);
  } catch (...) {
    // No memory to keep it: the line stays cut and is counted as lost.
    unfinished_.clear();
    ++discarded_lines_;
  }
  discarded_lines_ += CountLines(rest_first) + CountLines(rest_second) - 1;
  return false;
}

std::uint64_t AppendFile::TakeDiscardedLines() noexcept {
  const std::uint64_t lines = discarded_lines_;
  discarded_lines_ = 0;
  return lines;
}

void AppendFile::AbandonUnfinishedLine() noexcept {
  if (unfinished_.empty()) return;
  unfinished_.clear();
  ++discarded_lines_;
}

bool AppendFile::Flush() noexcept {
  const std::string_view pending(buffer_.get(), used_);
  used_ = 0;
  if (pending.empty()) return Good();
  if (!Good()) {
    discarded_lines_ += CountLines(pending);
    return false;
  }
  return WriteLines(pending);
}

bool AppendFile::AppendLine(std::string_view line) noexcept {
  if (!Good()) return false;
  if (line.size() + 1 > capacity_ - used_) {
    if (!Flush()) return false;
    if (line.size() + 1 > capacity_) {
      return WriteLineThrough(line);
    }
  }
  std::memcpy(buffer_.get() + used_, line.data(), line.size());
  used_ += line.size();
  buffer_[used_++] = '\n';
  return true;
}

bool AppendFile::AppendLineNow(std::string_view line) noexcept {
  if (!Good() || !Flush()) return false;
  return WriteLineThrough(line);
}

bool AppendFile::WriteLineThrough(std::string_view line) noexcept {
  // Straight to the file with its line feed, in one call, so nobody's line
  // can come between the two.
  const std::uint64_t discarded_before = discarded_lines_;
  if (WriteLines(line, "\n")) return true;
  if (HasUnfinishedLine()) return true;  // on disk in part, finished later
  discarded_lines_ = discarded_before;   // refused: the caller counts it
  return false;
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
