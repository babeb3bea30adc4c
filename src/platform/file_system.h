#pragma once

#include <string>
#include <string_view>

namespace kovra {

// The directory part of `path`: everything before its last component, without
// the separators in front of that component; a root stays a root. Empty when
// the path has no directory part.
std::string ParentDirectory(std::string_view path);

// Creates `path` and every missing ancestor. True when the directory exists
// afterwards.
bool CreateDirectories(const std::string& path) noexcept;

// Deletes the file at `path`. True when it is gone.
bool RemoveFile(const std::string& path) noexcept;

}  // namespace kovra
