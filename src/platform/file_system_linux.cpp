/*
 * Linux side of the path helpers: it names the Linux table as the process's own, splits paths on
 * '/' alone, and creates or removes entries through POSIX calls that report failure by errno.
 */
#include "platform/file_system.h"
#include "platform/os_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kovra {

const OsNames& ThisOsNames() { return LinuxNames(); }

std::string ParentDirectory(std::string_view path) {
  const std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) return {};
  // Drop the separators in front of the last component, keeping a root.
  std::size_t end = last;
  while (end > 0 && path[end - 1] == '/') --end;
  // E.g. "/x" gives last 0 and end 0, so the root "/" is kept; "a//b" backs end up to 1 and gives
  // "a".
  if (end == 0) return "/";
  return std::string(path.substr(0, end));
}

// A file that is already missing counts as removed, so a second call still returns true.
bool RemoveFile(const std::string& path) noexcept { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool CreateDirectories(const std::string& path) noexcept {
  if (path.empty()) return false;
  struct stat info {};
  // An existing non-directory at the path fails here instead of being built around.
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  // Create each ancestor in turn, from the root down.
  std::string prefix;
  prefix.reserve(path.size());
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    prefix.assign(path, 0, next);
    // Skips the empty prefix of a leading '/' and prefixes ending in '/' from doubled separators:
    // "/a/b" tries "/a", then "/a/b".
    if (!prefix.empty() && prefix.back() != '/') {
      if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    pos = next + 1;
  }
  // EEXIST was tolerated above, so this check catches a file standing where a directory was
  // wanted.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace kovra
