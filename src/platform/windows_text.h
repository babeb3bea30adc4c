#pragma once

// Text conversions shared by the Windows implementation files; not part of
// the platform interface.

#include <windows.h>

#include <string>
#include <string_view>

namespace kovra::windows {

// The wide (UTF-16) form of a narrow path. Narrow texts reach us from Python
// as UTF-8; a text that is not valid UTF-8 is read in the ANSI code page, the
// narrow file-system encoding of C and of older callers. Empty on failure.
std::wstring WidePath(std::string_view path);

// UTF-8 form of a wide text (symbol names); invalid code units become U+FFFD.
std::string Utf8(std::wstring_view text);

// The full path of a loaded module, in UTF-8; empty when the OS gives none.
std::string ModulePath(HMODULE module);

// A symbol name as the debug-help interface returned it, in readable form.
// Names compiled by GCC come back mangled when they are read from the
// module's own symbol table; the MSVC toolchain's are undecorated already.
// One implementation per compiler family (symbol_name_*.cpp).
std::string ReadableSymbolName(const std::string& name);

}  // namespace kovra::windows
