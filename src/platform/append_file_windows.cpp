#include <windows.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "platform/append_file.h"
#include "platform/windows_text.h"

namespace kovra {

std::intptr_t AppendFile::OpenNative(const std::string& path) noexcept {
  std::wstring wide;
  try {
    wide = windows::WidePath(path);
  } catch (...) {
    return kNoHandle;
  }
  if (wide.empty()) return kNoHandle;
  // Append access without write access (reading attributes only for the
  // size): the system places every WriteFile at
  // the end of the file as one step, so appends of other processes never land
  // inside one of ours. Other processes may read, append to, rename or delete
  // the file while we hold it (deletion is how an old file of the session is
  // dropped while another process still appends to it). Not inherited by
  // child processes.
  const HANDLE handle = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return kNoHandle;
  // A device or pipe cannot hold log lines even if the open succeeded.
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    return kNoHandle;
  }
  return reinterpret_cast<std::intptr_t>(handle);
}

bool AppendFile::CloseNative(std::intptr_t handle) noexcept {
  return ::CloseHandle(reinterpret_cast<HANDLE>(handle)) != 0;
}

namespace {

// Writes `bytes` with as few WriteFile calls as the system allows (one, for a
// file on disk); returns how many reached the file.
std::size_t WriteAll(HANDLE handle, const char* bytes, std::size_t size, bool* ok) noexcept {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t rest = size - done;
    const DWORD chunk = rest > 0x7fffffffu ? DWORD{0x7fffffffu} : static_cast<DWORD>(rest);
    DWORD written = 0;
    if (!::WriteFile(handle, bytes + done, chunk, &written, nullptr) || written == 0) {
      done += written;
      *ok = false;
      return done;
    }
    done += written;
  }
  *ok = true;
  return done;
}

}  // namespace

std::size_t AppendFile::WriteNative(std::intptr_t handle, std::string_view first, std::string_view second,
                                    bool* ok) noexcept {
  const auto file = reinterpret_cast<HANDLE>(handle);
  if (second.empty()) return WriteAll(file, first.data(), first.size(), ok);
  if (first.empty()) return WriteAll(file, second.data(), second.size(), ok);
  // WriteFile takes one buffer: join the two parts, so that a line and its
  // line feed reach the file in one call. This path serves only lines longer
  // than the write buffer.
  const std::size_t total = first.size() + second.size();
  std::unique_ptr<char[]> joined(new (std::nothrow) char[total]);
  if (!joined) {
    // No memory to join them: two calls, the line feed right after the line.
    const std::size_t done = WriteAll(file, first.data(), first.size(), ok);
    if (!*ok) return done;
    return done + WriteAll(file, second.data(), second.size(), ok);
  }
  std::memcpy(joined.get(), first.data(), first.size());
  std::memcpy(joined.get() + first.size(), second.data(), second.size());
  return WriteAll(file, joined.get(), total, ok);
}

std::uint64_t AppendFile::SizeNative(std::intptr_t handle) noexcept {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(handle), &size) || size.QuadPart < 0) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

}  // namespace kovra
