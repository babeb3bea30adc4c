#include "monitor/cupti_result.h"

namespace kovra::monitor {

std::string_view CuptiResultText(CUptiResult result) {
  const char* text = nullptr;
  if (cuptiGetResultString(result, &text) != CUPTI_SUCCESS || text == nullptr) return {};
  return text;
}

}  // namespace kovra::monitor
