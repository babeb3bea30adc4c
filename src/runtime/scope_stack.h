#pragma once
// The names of the user scopes open on one thread, outermost first.
//
// The CUDA launch callbacks read the path and depth of the calling thread's
// scopes on every launch, so the stack keeps its names already joined with "|"
// and remembers where each one starts: reading the path is a view into that
// text, and push/pop only append or truncate it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

class ScopeStack {
 public:
  // The calling thread's stack; empty on first use, destroyed with the thread.
  static ScopeStack& Current() noexcept;

  std::size_t Depth() const noexcept { return starts_.size(); }
  bool Empty() const noexcept { return starts_.empty(); }
  // The open scopes' names joined with "|"; empty when none is open. Valid
  // until the next Push or Pop on this stack.
  std::string_view Path() const noexcept { return path_; }
  // The path of a scope named `name` opened on top of the current ones.
  std::string PathWith(std::string_view name) const;

  void Push(std::string_view name);
  // Removes the innermost entry, whatever its name; nothing when empty.
  void Pop() noexcept;

 private:
  std::string path_;
  // Offset in path_ where each open scope's name begins.
  std::vector<std::size_t> starts_;
};

}  // namespace kovra
