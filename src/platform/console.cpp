#include "platform/console.h"

#include <cstdio>

namespace kovra {

void WriteConsole(ConsoleStream stream, std::string_view text) noexcept {
  // Through C stdio, on every OS, so our lines keep their order with the host
  // program's own C-level output; fwrite locks the stream for the whole text.
  // On Windows the standard streams are in text mode: a console line ends in
  // CR LF like every other program's.
  std::FILE* file = stream == ConsoleStream::kOut ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

}  // namespace kovra
