#pragma once

#include <cupti_result.h>

#include <string_view>

namespace kovra::monitor {

// The text CUPTI gives for a result code, or "" when it has none.
std::string_view CuptiResultText(CUptiResult result);

}  // namespace kovra::monitor
