#include "platform/environment.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

namespace kovra {

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool AssignEnvironmentVariable(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool UnsetEnvironmentVariable(const std::string& name) { return ::unsetenv(name.c_str()) == 0; }

void UnsetEnvironmentVariableInForkedChild(const char* name) noexcept {
  // What unsetenv does, without its lock: close the gap in the array of
  // "NAME=value" pointers. The strings stay where they are.
  if (name == nullptr || ::environ == nullptr) return;
  const std::size_t length = std::strlen(name);
  char** kept = ::environ;
  for (char** entry = ::environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') continue;
    *kept++ = *entry;
  }
  *kept = nullptr;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

std::string SharedLibraryPathOf(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return {};
  // The program itself is no library: the loader cannot open it again, and
  // RTLD_NOLOAD finds only modules it already holds under that name.
  void* handle = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return {};
  ::dlclose(handle);
  return info.dli_fname;
}

}  // namespace kovra
