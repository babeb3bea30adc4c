#pragma once
// One open user scope: begins when constructed, ends when destroyed.
//
// Begin and end write "scope_begin"/"scope_end" to the scope channel, but only
// while a session runs. A scope begun in a session joins the calling thread's
// ScopeStack and leaves it at its end, whether or not a session still runs
// then; a scope begun without one takes an id and touches no stack. A scope
// removes its own entry, wherever it sits (NVTX ranges may have been opened
// above it and still be open), from the stack of the thread that began it,
// also when it ends on another thread. Its end record repeats the path and
// depth of its begin.

#include <cstdint>
#include <memory>
#include <string>

namespace kovra {

class ScopeInbox;

// Takes the next scope id of the process: every scope, whatever opened it,
// counts on one counter, so ids are unique for the life of the process.
std::uint64_t TakeScopeId() noexcept;

class UserScope {
 public:
  UserScope(std::string name, std::string tag);
  ~UserScope();
  UserScope(const UserScope&) = delete;
  UserScope& operator=(const UserScope&) = delete;

  std::uint64_t ScopeId() const noexcept { return scope_id_; }

 private:
  void End();

  std::string name_;
  std::string tag_;
  std::uint32_t pid_;
  std::int64_t start_ns_;
  std::uint64_t scope_id_;
  // The stack this scope's entry went onto at its begin; empty when it went
  // onto none (no session then).
  std::weak_ptr<ScopeInbox> stack_;
  bool pushed_ = false;
  // Path and depth at the begin, which the end record repeats.
  std::string path_;
  std::int32_t depth_ = 0;
};

}  // namespace kovra
