// Values as the console lines of profiling show them.
#pragma once

#include <cupti_result.h>

#include <string>
#include <string_view>

namespace kovra {

// The text cuptiGetResultString gives for `result`, or "" when it has none.
std::string_view CuptiResultText(CUptiResult result);

// A pointer as the standard stream prints one: "0x" and lowercase hex digits.
std::string PointerText(const void* pointer);

}  // namespace kovra
