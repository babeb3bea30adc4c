#include <cstdio>

#include "platform/console.h"

namespace kovra {

void WriteConsole(ConsoleStream stream, std::string_view text) noexcept {
  // Through C stdio, as on every platform, so our lines keep their order with
  // the host program's own C-level output. The standard streams are in text
  // mode here: a console line ends in CR LF like every other program's.
  std::FILE* file = stream == ConsoleStream::kOut ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

}  // namespace kovra
