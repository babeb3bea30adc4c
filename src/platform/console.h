#pragma once

#include <string_view>

namespace kovra {

enum class ConsoleStream { kOut, kErr };

// Writes `text` to the process's native standard output or standard error in
// one write and flushes it. The caller supplies the final line feed.
void WriteConsole(ConsoleStream stream, std::string_view text) noexcept;

}  // namespace kovra
