#include "runtime/scope_stack.h"

namespace kovra {

ScopeStack& ScopeStack::Current() noexcept {
  thread_local ScopeStack stack;
  return stack;
}

std::string ScopeStack::PathWith(std::string_view name) const {
  std::string path;
  path.reserve(path_.size() + 1 + name.size());
  path = path_;
  if (!starts_.empty()) path.push_back('|');
  path.append(name);
  return path;
}

void ScopeStack::Push(std::string_view name) {
  if (starts_.empty()) {
    starts_.push_back(0);
  } else {
    path_.push_back('|');
    starts_.push_back(path_.size());
  }
  path_.append(name);
}

void ScopeStack::Pop() noexcept {
  if (starts_.empty()) return;
  const std::size_t start = starts_.back();
  starts_.pop_back();
  // Drop the name and the separator in front of it.
  path_.resize(start == 0 ? 0 : start - 1);
}

}  // namespace kovra
