#include "platform/environment.h"

#include <windows.h>

#include "platform/windows_text.h"

namespace kovra {

namespace {

// Environment values are wide on Windows; the recorder's texts are UTF-8.
std::wstring Wide(const std::string& text) { return text.empty() ? std::wstring() : windows::WidePath(text); }

}  // namespace

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const std::wstring wide_name = Wide(name);
  if (wide_name.empty()) return std::nullopt;
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD needed = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (needed == 0) {
      // Zero is both "not set" and "set to the empty text".
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (needed < value.size()) {
      value.resize(needed);
      return windows::Utf8(value);
    }
    value.resize(needed);  // includes the terminator
  }
}

bool AssignEnvironmentVariable(const std::string& name, const std::string& value) {
  const std::wstring wide_name = Wide(name);
  if (wide_name.empty()) return false;
  const std::wstring wide_value = Wide(value);
  return ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str()) != 0;
}

bool UnsetEnvironmentVariable(const std::string& name) {
  const std::wstring wide_name = Wide(name);
  if (wide_name.empty()) return false;
  // Removing a variable that is not set succeeds, as unsetenv does.
  return ::SetEnvironmentVariableW(wide_name.c_str(), nullptr) != 0 || ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

void UnsetEnvironmentVariableInForkedChild(const char* name) noexcept {
  // Windows forks no process: this is only ever an ordinary removal.
  if (name == nullptr) return;
  try {
    UnsetEnvironmentVariable(name);
  } catch (...) {
    // No memory for the wide name: the variable stays.
  }
}

std::string HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 256] = {};
  DWORD size = static_cast<DWORD>(sizeof(name) / sizeof(name[0]));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return windows::Utf8(std::wstring_view(name, size));
}

std::string SharedLibraryPathOf(const void* address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
    return {};
  }
  // The program itself is no library another loader call could open.
  if (module == ::GetModuleHandleW(nullptr)) return {};
  return windows::ModulePath(module);
}

}  // namespace kovra
