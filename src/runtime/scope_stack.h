#pragma once
// The names of the user scopes open on one thread, outermost first.
//
// The CUDA launch callbacks read the path and depth of the calling thread's
// scopes on every launch, so the stack keeps its names already joined with "|"
// and remembers where each one starts: reading the path is a view into that
// text, and push/pop only append or truncate it.

#include <cstddef>
#include <cstdint>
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

  // `id` names the entry for Remove; user scopes that only ever leave from
  // the top need none.
  void Push(std::string_view name, std::uint64_t id = 0);
  // Removes the innermost entry, whatever its name; nothing when empty.
  void Pop() noexcept;
  // Removes the entry pushed with `id` wherever it sits (ranges that end out
  // of order); false when no entry has that id. Ids of 0 are never matched.
  bool Remove(std::uint64_t id) noexcept;

 private:
  std::string path_;
  // Offset in path_ where each open scope's name begins.
  std::vector<std::size_t> starts_;
  // The id each entry was pushed with, parallel to starts_.
  std::vector<std::uint64_t> ids_;
};

}  // namespace kovra
