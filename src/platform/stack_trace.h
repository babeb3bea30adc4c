#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra {

// Return addresses of the calling thread, innermost first, starting with the
// caller of CaptureStackAddresses. Returns how many were stored (at most `max`).
std::size_t CaptureStackAddresses(void** out, std::size_t max);

// Demangled name of the function that contains `code_address`, or an empty text
// when no symbol covers it. Reads the symbol tables of the mapped executable and
// shared objects, including their local (non-exported) functions. Not safe to
// call from several threads at once: callers serialise it.
std::string SymbolizeAddress(const void* code_address);

// Path of the loaded object (executable or shared object) that holds
// `code_address`, or an empty text when none does. The main program is named
// by the path the OS gives it.
std::string ObjectPathOf(const void* code_address);

// True for the frames through which the OS starts a process or thread (the
// outermost frames of every stack), which say nothing about the program.
bool IsThreadEntryFrame(std::string_view name);

}  // namespace kovra
