#pragma once
// The process environment and the identity of the machine and of the loaded
// code: what a recorder needs to find its place in a distributed job and to
// offer itself to other libraries of the process.

#include <optional>
#include <string>

namespace kovra {

// The value of an environment variable; empty optional when it is not set.
std::optional<std::string> EnvironmentVariable(const std::string& name);

// Sets (overwriting) or removes a variable of this process's environment.
// False when the OS refuses. Not safe against other threads reading the
// environment at the same moment, as everywhere: callers do it at start-up.
// (Not "SetEnvironmentVariable": Windows' headers make that name a macro.)
bool AssignEnvironmentVariable(const std::string& name, const std::string& value);
bool UnsetEnvironmentVariable(const std::string& name);

// Removes a variable from the environment of a forked child, on the one
// thread it has, before it runs anything else (a RunInForkedChild handler):
// takes no lock and allocates nothing, since another thread of the parent
// may have held the environment's lock or the allocator's at the fork. Where
// processes are not forked it is UnsetEnvironmentVariable.
void UnsetEnvironmentVariableInForkedChild(const char* name) noexcept;

// The machine's host name; empty when the OS gives none.
std::string HostName();

// Path of the shared library that holds `address`, when it is one the
// dynamic loader can hand out again by that path; empty when the address
// lies in the program itself or in no known module.
std::string SharedLibraryPathOf(const void* address);

}  // namespace kovra
