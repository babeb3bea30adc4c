#pragma once
// One open user scope: begins when constructed, ends when destroyed.
//
// Begin and end write "scope_begin"/"scope_end" to the scope channel, but only
// while a session runs. A scope begun in a session joins the calling thread's
// ScopeStack and leaves it at its end, whether or not a session still runs
// then; a scope begun without one takes an id and touches no stack. End pops
// the top of the ending thread's stack, so a scope closed on another thread
// pops that thread's stack.

#include <cstdint>
#include <string>

namespace kovra {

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
  bool pushed_ = false;  // this scope's name went onto a stack at its begin
};

}  // namespace kovra
