#include <windows.h>

#include "platform/file_system.h"
#include "platform/os_names.h"
#include "platform/windows_text.h"

namespace kovra {

const OsNames& ThisOsNames() { return WindowsNames(); }

namespace {

template <typename Char>
bool IsSeparator(Char c) { return c == Char('\\') || c == Char('/'); }

// Length of the root of `path`: a drive ("C:"), a share ("\\server\share")
// or a device prefix ("\\?\C:"), followed by the root directory's separators
// if any. 0 for a relative path without a drive.
template <typename Char>
std::size_t RootLength(std::basic_string_view<Char> path) {
  std::size_t at = 0;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // "\\?\C:\..." and "\\.\..." name a device or a drive through a prefix.
    if (path.size() >= 4 && (path[2] == Char('?') || path[2] == Char('.')) && IsSeparator(path[3])) {
      at = 4;
      if (path.size() >= at + 2 && path[at + 1] == Char(':')) at += 2;
    } else {
      // "\\server\share": the root name holds two components.
      at = 2;
      for (int part = 0; part < 2; ++part) {
        while (at < path.size() && !IsSeparator(path[at])) ++at;
        if (part == 0 && at < path.size()) ++at;
      }
    }
  } else if (path.size() >= 2 && path[1] == Char(':')) {
    at = 2;
  }
  while (at < path.size() && IsSeparator(path[at])) ++at;
  return at;
}

DWORD Attributes(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::string ParentDirectory(std::string_view path) {
  const std::size_t root = RootLength(path);
  std::size_t last = path.size();
  while (last > root && !IsSeparator(path[last - 1])) --last;
  if (last <= root) {
    // Only the root is left before the last component ("C:\x", "\x", "C:x").
    return std::string(path.substr(0, root));
  }
  // Drop the separators in front of the last component, keeping the root.
  std::size_t end = last - 1;
  while (end > root && IsSeparator(path[end - 1])) --end;
  return std::string(path.substr(0, end));
}

bool RemoveFile(const std::string& path) noexcept {
  try {
    const std::wstring wide = windows::WidePath(path);
    if (wide.empty()) return false;
    if (::DeleteFileW(wide.c_str())) return true;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  } catch (...) {
    return false;
  }
}

bool CreateDirectories(const std::string& path) noexcept {
  try {
    if (path.empty()) return false;
    const std::wstring wide = windows::WidePath(path);
    if (wide.empty()) return false;
    if (IsDirectory(wide)) return true;
    if (Attributes(wide) != INVALID_FILE_ATTRIBUTES) return false;  // a file is in the way
    // Create each level below the root in turn.
    const std::size_t root = RootLength(std::wstring_view(wide));
    std::size_t pos = root;
    while (pos <= wide.size()) {
      std::size_t next = pos;
      while (next < wide.size() && !IsSeparator(wide[next])) ++next;
      if (next > pos) {
        const std::wstring prefix = wide.substr(0, next);
        if (!::CreateDirectoryW(prefix.c_str(), nullptr)) {
          const DWORD error = ::GetLastError();
          if (error != ERROR_ALREADY_EXISTS || !IsDirectory(prefix)) return false;
        }
      }
      pos = next + 1;
    }
    return IsDirectory(wide);
  } catch (...) {
    return false;
  }
}

}  // namespace kovra
