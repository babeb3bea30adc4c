#pragma once

// Console diagnostics: single lines of progress (standard output) and trouble
// (standard error), printed only while the process-wide debug switch is on.
// With the switch off a call costs one atomic load and formats nothing.

#include <atomic>
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/console.h"

namespace kovra {

inline constexpr std::string_view kInfoPrefix = "[KOVRA] ";
inline constexpr std::string_view kErrorPrefix = "[KOVRA-ERROR] ";
inline constexpr std::string_view kMonitorPrefix = "[KOVRA Monitor] ";

namespace console_detail {

extern std::atomic<bool> debug_output;

inline void Append(std::string& out, std::string_view text) { out.append(text); }
inline void Append(std::string& out, const std::string& text) { out.append(text); }
inline void Append(std::string& out, const char* text) {
  if (text != nullptr) out.append(text);
}
inline void Append(std::string& out, char c) { out.push_back(c); }
inline void Append(std::string& out, bool value) { out.push_back(value ? '1' : '0'); }

template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void Append(std::string& out, T value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
  (void)ec;  // 24 characters hold every 64-bit integer
  out.append(digits, end);
}

// Enumerations (result codes) print as their number.
template <typename T>
  requires std::is_enum_v<T>
void Append(std::string& out, T value) {
  Append(out, static_cast<std::underlying_type_t<T>>(value));
}

// Floating-point values as a default stream prints them: six significant digits.
void AppendFloating(std::string& out, double value);
template <std::floating_point T>
void Append(std::string& out, T value) {
  AppendFloating(out, static_cast<double>(value));
}

template <typename... Args>
void Emit(ConsoleStream stream, std::string_view prefix, const Args&... args) {
  std::string line;
  line.reserve(128);
  line.append(prefix);
  (Append(line, args), ...);
  line.push_back('\n');
  WriteConsole(stream, line);
}

}  // namespace console_detail

// Sets the debug switch; every later diagnostic prints only when it is on.
void SetDebugOutput(bool enabled) noexcept;

inline bool IsDebugOutput() noexcept {
  return console_detail::debug_output.load(std::memory_order_relaxed);
}

// Prints the prefix and each argument in order, nothing between them, then one
// line feed, on standard output. Texts unchanged, integers in decimal.
template <typename... Args>
void LogInfo(std::string_view prefix, const Args&... args) {
  if (!IsDebugOutput()) return;
  console_detail::Emit(ConsoleStream::kOut, prefix, args...);
}

// Same as LogInfo, on standard error.
template <typename... Args>
void LogError(std::string_view prefix, const Args&... args) {
  if (!IsDebugOutput()) return;
  console_detail::Emit(ConsoleStream::kErr, prefix, args...);
}

// Same as LogError, whatever the debug switch says: for the rare failure a
// user must learn of even without debug output, such as a session summary
// that could not reach its file.
template <typename... Args>
void LogErrorAlways(std::string_view prefix, const Args&... args) {
  console_detail::Emit(ConsoleStream::kErr, prefix, args...);
}

}  // namespace kovra
