#include "logging/console.h"

#include <cmath>

namespace kovra {
namespace console_detail {

std::atomic<bool> debug_output{false};

void AppendFloating(std::string& out, double value) {
  char digits[32];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value,
                                 std::chars_format::general, 6);
  if (ec != std::errc()) return;
  out.append(digits, end);
}

}  // namespace console_detail

void SetDebugOutput(bool enabled) noexcept {
  console_detail::debug_output.exchange(enabled);
}

}  // namespace kovra
