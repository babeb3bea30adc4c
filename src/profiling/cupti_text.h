// CUPTI result codes as the console shows them.
#pragma once

#include <cupti_result.h>

#include <string_view>

namespace kovra {

// The text cuptiGetResultString gives for `result`, or "" when it has none.
std::string_view CuptiResultText(CUptiResult result);

}  // namespace kovra
