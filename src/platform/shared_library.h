#pragma once
// Libraries loaded at run time: the GPU management library comes with the
// driver, not with the toolkit, so the recorder finds it (or not) when a
// session starts instead of linking it.

#include <memory>
#include <string>

namespace kovra {

class SharedLibrary {
 public:
  // Loads `name` through the OS's own search (the caller's run path and the
  // loader's directories on Linux, the program's folder and the system
  // folders on Windows). Null, with the loader's message in `error`, when it
  // cannot be loaded.
  static std::unique_ptr<SharedLibrary> Open(const std::string& name, std::string& error);

  // Unloads the library: no pointer taken from it may be used afterwards.
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of an exported function; null when the library has none.
  void* Symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

// The file name the GPU driver installs its management library under on
// this OS: "libnvidia-ml.so.1" on Linux, "nvml.dll" on Windows.
const char* GpuManagementLibraryName();

}  // namespace kovra
