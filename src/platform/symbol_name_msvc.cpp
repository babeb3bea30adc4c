#include "platform/windows_text.h"

namespace kovra::windows {

// The symbol handler undecorates MSVC's names itself (its default options).
std::string ReadableSymbolName(const std::string& name) { return name; }

}  // namespace kovra::windows
