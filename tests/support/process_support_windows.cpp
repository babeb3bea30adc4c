#include <windows.h>

#include <cstdlib>

#include "platform/windows_text.h"
#include "support/process_support.h"

namespace kovra::testing {

// Through the C runtime, whose copy of the environment std::getenv reads; it
// passes the change on to the system's copy, which child processes inherit.
void SetEnvironment(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }

void UnsetEnvironment(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

std::string CurrentExecutable() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return windows::Utf8(path);
}

ChildProcess::~ChildProcess() { Wait(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : id_(other.id_) { other.id_ = -1; }

namespace {

// One argument quoted the way the C runtime splits a command line.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

bool ChildProcess::Start(const std::string& executable, const std::vector<std::string>& arguments) {
  const std::wstring program = windows::WidePath(executable);
  std::wstring command = Quoted(program);
  for (const std::string& argument : arguments) command += L" " + Quoted(windows::WidePath(argument));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
    return false;
  }
  ::CloseHandle(info.hThread);
  id_ = reinterpret_cast<std::intptr_t>(info.hProcess);
  return true;
}

int ChildProcess::Wait() {
  if (id_ < 0) return -1;
  const auto process = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(id_));
  id_ = -1;
  DWORD code = 0;
  const bool ok = ::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  return ok ? static_cast<int>(code) : -1;
}

bool RunningUnderWine() {
  // Wine's ntdll exports its version; Windows' has no such function.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kovra::testing
