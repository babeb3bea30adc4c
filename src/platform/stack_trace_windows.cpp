#include <windows.h>
// dbghelp.h needs the types of windows.h first.
#include <dbghelp.h>

#include <cstring>
#include <mutex>

#include "platform/stack_trace.h"
#include "platform/windows_text.h"

namespace kovra {

namespace {

// The most frames one capture asks for, what the callers' stacks hold. (Only
// releases older than we support limit skipped plus captured frames to 62.)
constexpr std::size_t kMaxCapture = 62;
// Longest symbol name we ask for; longer names come back cut to this length.
constexpr ULONG kMaxNameLength = 255;

// The symbol handler of this process, started by the first look-up and never
// cleaned up: other threads may still capture while the process exits.
void InitializeSymbolsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No search path: the executable's folder and the system's. Every loaded
    // module is read now, and modules loaded later are found on demand. A
    // failure leaves every look-up failing, so frames go without names.
    (void)::SymInitialize(::GetCurrentProcess(), nullptr, TRUE);
  });
}

}  // namespace

[[gnu::noinline]] std::size_t CaptureStackAddresses(void** out, std::size_t max) {
  if (max == 0) return 0;
  const std::size_t want = max < kMaxCapture ? max : kMaxCapture;
  // Skip one frame: this function itself.
  return ::RtlCaptureStackBackTrace(1, static_cast<DWORD>(want), out, nullptr);
}

std::string SymbolizeAddress(const void* code_address) {
  InitializeSymbolsOnce();
  // One symbol block with room for the longest name and its terminator.
  alignas(SYMBOL_INFO) unsigned char storage[sizeof(SYMBOL_INFO) + kMaxNameLength + 1] = {};
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = kMaxNameLength;
  const auto address = static_cast<DWORD64>(reinterpret_cast<std::uintptr_t>(code_address));
  if (!::SymFromAddr(::GetCurrentProcess(), address, nullptr, symbol)) return {};
  const std::size_t length = strnlen(symbol->Name, kMaxNameLength);
  return windows::ReadableSymbolName(std::string(symbol->Name, length));
}

std::string ObjectPathOf(const void* code_address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(code_address), &module)) {
    return {};
  }
  return windows::ModulePath(module);
}

bool IsThreadEntryFrame(std::string_view name) {
  // The loader's thunks, the C runtime's process start and the thread start
  // of the runtime and of the POSIX threads layer.
  return name == "BaseThreadInitThunk" || name == "RtlUserThreadStart" || name == "__tmainCRTStartup" ||
         name == "WinMainCRTStartup" || name == "_threadstartex" || name == "_threadstart" ||
         name == "thread_start" || name == "pthread_create_wrapper";
}

}  // namespace kovra
