#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kovra {

// How an OS spells paths and names the libraries that every process loads
// (interpreter, C and C++ runtime, loader, threads, sanitizer runtimes). Pure
// data and string work: every OS's table is built on every OS, so each can be
// tested anywhere; ThisOsNames() is the one the process runs on.
struct OsNames {
  std::string_view separators;  // the first one is written when joining
  bool case_insensitive = false;  // file names compare without case
  // Prefixes of the base names of those libraries' files.
  std::span<const std::string_view> runtime_libraries;
};

const OsNames& LinuxNames();
const OsNames& WindowsNames();
const OsNames& ThisOsNames();

// The last `count` components of `path`, or the whole path when it has fewer.
std::string_view LastPathComponents(std::string_view path, int count, const OsNames& os = ThisOsNames());

// `dir` with a separator at its end (an empty one stays empty).
std::string WithTrailingSeparator(std::string dir, const OsNames& os = ThisOsNames());

// True when `path` begins with `prefix`, comparing as the OS compares names.
bool PathStartsWith(std::string_view path, std::string_view prefix, const OsNames& os = ThisOsNames());

// True when the file at `object_path` is one of the libraries every process
// loads, rather than a module of the program.
bool IsRuntimeLibrary(std::string_view object_path, const OsNames& os = ThisOsNames());

}  // namespace kovra
