#include "profiling/cupti_text.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace kovra {

std::string_view CuptiResultText(CUptiResult result) {
  const char* text = nullptr;
  if (cuptiGetResultString(result, &text) != CUPTI_SUCCESS || text == nullptr) return {};
  return text;
}

std::string PointerText(const void* pointer) {
  char text[2 + 16 + 1];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(pointer));
  return text;
}

}  // namespace kovra
