#include "platform/shared_library.h"

#include <windows.h>

#include "platform/windows_text.h"

namespace kovra {

std::unique_ptr<SharedLibrary> SharedLibrary::Open(const std::string& name, std::string& error) {
  HMODULE module = ::LoadLibraryW(windows::WidePath(name).c_str());
  if (module == nullptr) {
    error = "LoadLibrary failed with error " + std::to_string(::GetLastError());
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(module));
}

SharedLibrary::~SharedLibrary() { ::FreeLibrary(static_cast<HMODULE>(handle_)); }

void* SharedLibrary::Symbol(const char* name) const {
  // FARPROC to a data pointer: the caller casts it back to the function type.
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

const char* GpuManagementLibraryName() { return "nvml.dll"; }

}  // namespace kovra
