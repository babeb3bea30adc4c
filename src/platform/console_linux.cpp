#include "platform/console.h"

#include <cstdio>

namespace kovra {

void WriteConsole(ConsoleStream stream, std::string_view text) noexcept {
  // Through C stdio so our lines keep their order with the host program's own
  // C-level output; fwrite locks the stream for the whole text.
  std::FILE* file = stream == ConsoleStream::kOut ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

}  // namespace kovra
