#include <cxxabi.h>

#include <cstdlib>

#include "platform/windows_text.h"

namespace kovra::windows {

std::string ReadableSymbolName(const std::string& name) {
  if (name.compare(0, 2, "_Z") != 0) return name;
  int status = 0;
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return name;
  std::string result(demangled);
  std::free(demangled);
  return result;
}

}  // namespace kovra::windows
