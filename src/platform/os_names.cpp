/*
 * Per-OS naming rules as plain data (separators, whether names fold case, and prefixes of runtime
 * library names), with string helpers that take a table explicitly, so either OS's behaviour can
 * be exercised on any OS.
 */
#include "platform/os_names.h"

#include <algorithm>
#include <array>

namespace kovra {
namespace {

// Matched against the start of a base name; the trailing '.' or '-' keeps names like
// "libcurl.so.4" from matching "libc".
constexpr std::array<std::string_view, 14> kLinuxRuntimeLibraries = {
    "python", "libpython", "libc.",  "libc-",   "libm.",   "libstdc++", "libgcc_s",
    "ld-linux", "libpthread", "libdl.", "libffi", "libasan", "libtsan", "libubsan"};

// Compared without case: Windows reports "KERNEL32.DLL" and "kernel32.dll" alike.
// The MinGW runtimes (libstdc++, libgcc_s, libwinpthread) join MSVC's.
constexpr std::array<std::string_view, 16> kWindowsRuntimeLibraries = {
    "python",   "ucrtbase",  "msvcrt",       "msvcp",         "vcruntime", "api-ms-win-",
    "ntdll",    "kernel32",  "kernelbase",   "libstdc++",     "libgcc_s",  "libwinpthread",
    "libffi",   "clang_rt.", "dbghelp",      "win32u"};

constexpr OsNames kLinux{"/", false, kLinuxRuntimeLibraries};
// Windows accepts both separators but writes '\\' when joining, since the first entry is the one
// appended.
constexpr OsNames kWindows{"\\/", true, kWindowsRuntimeLibraries};

// Only ASCII A–Z fold, and only when the table is case-insensitive.
char Folded(char c, const OsNames& os) {
  return os.case_insensitive && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWith(std::string_view text, std::string_view prefix, const OsNames& os) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [&os](char a, char b) { return Folded(a, os) == Folded(b, os); });
}

}  // namespace

const OsNames& LinuxNames() { return kLinux; }
const OsNames& WindowsNames() { return kWindows; }

// Walks back one separator per component: "/a/b/c" with count 2 cuts at index 2 and gives "b/c";
// "/a" with count 2 reaches index 0 and returns "/a" whole.
std::string_view LastPathComponents(std::string_view path, int count, const OsNames& os) {
  std::size_t cut = path.size();
  for (int i = 0; i < count; ++i) {
    if (cut == 0) return path;
    cut = path.find_last_of(os.separators, cut - 1);
    if (cut == std::string_view::npos) return path;
  }
  return path.substr(cut + 1);
}

std::string WithTrailingSeparator(std::string dir, const OsNames& os) {
  // A directory already ending in any accepted separator, such as "dir/" on Windows, is left
  // unchanged.
  if (!dir.empty() && os.separators.find(dir.back()) == std::string_view::npos) dir.push_back(os.separators.front());
  return dir;
}

bool PathStartsWith(std::string_view path, std::string_view prefix, const OsNames& os) {
  return StartsWith(path, prefix, os);
}

// Only the base name is compared: "C:\\Windows\\System32\\KERNEL32.DLL" reduces to "KERNEL32.DLL",
// which matches "kernel32" after folding.
bool IsRuntimeLibrary(std::string_view object_path, const OsNames& os) {
  const std::string_view base = LastPathComponents(object_path, 1, os);
  return std::any_of(os.runtime_libraries.begin(), os.runtime_libraries.end(),
                     [&](std::string_view prefix) { return StartsWith(base, prefix, os); });
}

}  // namespace kovra
