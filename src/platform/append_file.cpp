#include "platform/append_file.h"

#include <algorithm>
#include <cstring>

namespace kovra {

std::uint64_t CountLineFeeds(std::string_view bytes) noexcept {
  std::uint64_t lines = 0;
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  while (at != end) {
    const void* feed = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    if (feed == nullptr) break;
    ++lines;
    at = static_cast<const char*>(feed) + 1;
  }
  return lines;
}

AppendFile::AppendFile(std::size_t buffer_bytes)
    : buffer_(new char[buffer_bytes > 0 ? buffer_bytes : 1]),
      capacity_(buffer_bytes > 0 ? buffer_bytes : 1),
      tags_(new std::uint8_t[capacity_]) {}

AppendFile::~AppendFile() { Close(); }

bool AppendFile::Open(const std::string& path) {
  if (IsOpen()) Close();
  used_ = 0;
  buffered_lines_ = 0;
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
  if (unfinished_.empty()) ++delivered_[unfinished_tag_];
  if (!ok) failed_ = true;
  return ok;
}

bool AppendFile::WriteLines(std::string_view first, std::string_view second, const std::uint8_t* tags,
                            std::size_t tag_count, std::uint64_t line_count) noexcept {
  bool ok = true;
  const std::size_t written = WriteNative(handle_, first, second, &ok);
  const auto tag_of = [tags, tag_count](std::uint64_t i) { return tags[i < tag_count ? i : tag_count - 1]; };
  if (ok) {
    // All of it: the lines are those handed over, counted without going
    // over their bytes again (most of a line's cost here is its bytes).
    for (std::uint64_t i = 0; i < line_count; ++i) ++delivered_[tag_of(i)];
    return true;
  }
  // What reached the file and what did not: the rest of `first`, then `second`.
  const std::string_view rest_first = first.substr(std::min(written, first.size()));
  const std::string_view rest_second = second.substr(written > first.size() ? written - first.size() : 0);
  const std::uint64_t whole = CountLineFeeds(first.substr(0, first.size() - rest_first.size())) +
                              CountLineFeeds(second.substr(0, second.size() - rest_second.size()));
  // A line holding a line feed of its own is two lines to the file but one
  // tag: the tags run out first and the last one stands for the rest.
  for (std::uint64_t i = 0; i < whole; ++i) ++delivered_[tag_of(i)];
  failed_ = true;
  const char last = written == 0                ? '\n'
                    : written <= first.size() ? first[written - 1]
                                              : second[written - first.size() - 1];
  if (last == '\n') {
    discarded_lines_ += CountLineFeeds(rest_first) + CountLineFeeds(rest_second);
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
  unfinished_tag_ = tag_of(whole);
  try {
    unfinished_.assign(cut_rest).append(cut_rest_second);
  } catch (...) {
    // No memory to keep it: the line stays cut and is counted as lost.
    unfinished_.clear();
    ++discarded_lines_;
  }
  discarded_lines_ += CountLineFeeds(rest_first) + CountLineFeeds(rest_second) - 1;
  return false;
}

std::uint64_t AppendFile::DeliveredLines(std::uint8_t tag) const noexcept {
  return tag < kTagCount ? delivered_[tag] : 0;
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
  const std::size_t lines = buffered_lines_;
  used_ = 0;
  buffered_lines_ = 0;
  if (pending.empty()) return Good();
  if (!Good()) {
    discarded_lines_ += CountLineFeeds(pending);
    return false;
  }
  // At least one tag: a buffer that is not empty holds a line.
  return WriteLines(pending, {}, tags_.get(), std::max<std::size_t>(lines, 1), lines);
}

bool AppendFile::AppendLine(std::string_view line, std::uint8_t tag) noexcept {
  if (!Good()) return false;
  if (tag >= kTagCount) tag = 0;
  if (line.size() + 1 > capacity_ - used_) {
    if (!Flush()) return false;
    if (line.size() + 1 > capacity_) {
      return WriteLineThrough(line, tag);
    }
  }
  std::memcpy(buffer_.get() + used_, line.data(), line.size());
  used_ += line.size();
  buffer_[used_++] = '\n';
  tags_[buffered_lines_++] = tag;
  return true;
}

bool AppendFile::AppendLines(std::string_view lines, std::size_t line_count, std::uint8_t tag, bool now) noexcept {
  if (!Good()) return false;
  if (lines.empty() || line_count == 0) return true;
  if (tag >= kTagCount) tag = 0;
  if (now || lines.size() > capacity_ - used_) {
    if (!Flush()) return false;
  }
  if (!now && lines.size() <= capacity_ - used_) {
    std::memcpy(buffer_.get() + used_, lines.data(), lines.size());
    used_ += lines.size();
    // A line takes at least its line feed: the tags fit as the bytes did.
    std::memset(tags_.get() + buffered_lines_, tag, line_count);
    buffered_lines_ += line_count;
    return true;
  }
  // Past the buffer, in one call, like a line too long for it.
  const std::uint64_t discarded_before = discarded_lines_;
  if (WriteLines(lines, {}, &tag, 1, line_count)) return true;
  // Some of it reached the file: the rest is kept or counted as discarded.
  if (HasUnfinishedLine() || discarded_lines_ - discarded_before < line_count) return true;
  discarded_lines_ = discarded_before;  // refused: the caller counts them
  return false;
}

bool AppendFile::AppendLineNow(std::string_view line, std::uint8_t tag) noexcept {
  if (!Good() || !Flush()) return false;
  return WriteLineThrough(line, tag < kTagCount ? tag : 0);
}

bool AppendFile::WriteLineThrough(std::string_view line, std::uint8_t tag) noexcept {
  // Straight to the file with its line feed, in one call, so nobody's line
  // can come between the two.
  const std::uint64_t discarded_before = discarded_lines_;
  if (WriteLines(line, "\n", &tag, 1, 1)) return true;
  if (HasUnfinishedLine()) return true;  // on disk in part, finished later
  discarded_lines_ = discarded_before;   // refused: the caller counts it
  return false;
}

bool AppendFile::Close() noexcept {
  if (!IsOpen()) {
    used_ = 0;
    buffered_lines_ = 0;
    return false;
  }
  const bool flushed = Flush();
  const bool closed = CloseNative(handle_);
  handle_ = kNoHandle;
  used_ = 0;
  buffered_lines_ = 0;
  failed_ = false;
  return flushed && closed;
}

}  // namespace kovra
