#pragma once
// One open user scope: begins when constructed, ends when destroyed.
//
// Begin and end write "scope_begin"/"scope_end" to the scope channel and keep
// the calling thread's ScopeStack, but only while a session runs: a scope begun
// without one takes an id and touches nothing else. End pops whatever the
// calling thread's stack holds on top, so a scope closed on another thread
// pops that thread's stack.

#include <cstdint>
#include <string>

namespace kovra {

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
};

}  // namespace kovra
