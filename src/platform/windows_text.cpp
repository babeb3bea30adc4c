#include "platform/windows_text.h"

#include <windows.h>

#include <climits>

namespace kovra::windows {

namespace {

std::wstring Convert(UINT code_page, DWORD flags, std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(text.size());
  const int wide = ::MultiByteToWideChar(code_page, flags, text.data(), size, nullptr, 0);
  if (wide <= 0) return {};
  std::wstring out(static_cast<std::size_t>(wide), L'\0');
  if (::MultiByteToWideChar(code_page, flags, text.data(), size, out.data(), wide) != wide) return {};
  return out;
}

}  // namespace

std::wstring WidePath(std::string_view path) {
  std::wstring wide = Convert(CP_UTF8, MB_ERR_INVALID_CHARS, path);
  if (wide.empty()) wide = Convert(CP_ACP, 0, path);
  return wide;
}

std::string Utf8(std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(text.size());
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  if (::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), bytes, nullptr, nullptr) != bytes) return {};
  return out;
}

std::string ModulePath(HMODULE module) {
  // Paths may exceed MAX_PATH (\\?\ forms): grow until the name fits.
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD size = static_cast<DWORD>(path.size());
    const DWORD length = ::GetModuleFileNameW(module, path.data(), size);
    if (length == 0) return {};
    if (length < size) {
      path.resize(length);
      return Utf8(path);
    }
    path.resize(path.size() * 4);
  }
  return {};
}

}  // namespace kovra::windows
