#pragma once

#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kovra::testing {

// A fresh directory under the system's temp folder, removed with everything in
// it when the test ends.
class TempDir {
 public:
  TempDir() {
    // A random name, taken only when we created the directory ourselves.
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (;;) {
      const std::string name = "kovra-test-" + std::to_string(random()) + std::to_string(random());
      std::error_code ec;
      if (std::filesystem::create_directory(base / name, ec)) {
        path_ = (base / name).string();
        return;
      }
      if (ec) std::abort();  // no temp folder to work in
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::string text;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char chunk[65536];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, got);
  std::fclose(file);
  return text;
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

// Lines of a file, each without its line feed; a final line without a line
// feed is returned too.
inline std::vector<std::string> ReadLines(const std::string& path) {
  const std::string text = ReadFile(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace kovra::testing
