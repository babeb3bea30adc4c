#pragma once
// The names of the user scopes open on one thread, outermost first.
//
// The CUDA launch callbacks read the path and depth of the calling thread's
// scopes on every launch, so the stack keeps its names already joined with "|"
// and remembers where each one starts: reading the path is a view into that
// text, and push/pop only append or truncate it.
//
// Only the owning thread changes or reads its stack, without a lock. A scope
// or range that ends on another thread must still leave the stack it joined,
// so it posts its entry's id to the owner's inbox, and the owner removes the
// entry at its next Settle: every scope begin and end, NVTX call and CUDA
// launch, copy or set of that thread settles first, so no record of the
// owner ever carries an entry that has ended.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// Ids of a stack's entries that other threads ended. Shared between the
// owner's stack and the scopes that joined it, so an ender never reaches a
// stack whose thread has gone.
class ScopeInbox {
 public:
  // Any thread.
  void Post(std::uint64_t id);
  bool Pending() const noexcept { return pending_.load(std::memory_order_acquire); }
  // The owner: the posted ids, oldest first; empties the inbox.
  std::vector<std::uint64_t> Take();

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> ids_;
  std::atomic<bool> pending_{false};
};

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

  // `id` names the entry for Remove; entries that only ever leave from the
  // top need none.
  void Push(std::string_view name, std::uint64_t id = 0);
  // Removes the innermost entry, whatever its name; nothing when empty.
  void Pop() noexcept;
  // Removes the entry pushed with `id` wherever it sits (scopes and ranges
  // that end out of order); false when no entry has that id. Ids of 0 are
  // never matched.
  bool Remove(std::uint64_t id) noexcept;

  // Removes the entries other threads ended. Costs one atomic load unless
  // one did; may then take the inbox's lock once.
  void Settle() noexcept {
    if (inbox_ && inbox_->Pending()) TakeEndedElsewhere();
  }
  // Where other threads post the ids of this stack's entries they end.
  // Created on first use; the owning thread only.
  const std::shared_ptr<ScopeInbox>& Inbox();
  // True when `inbox` is this stack's: the entry posted there is on this
  // stack, and this thread may remove it itself.
  bool Owns(const std::weak_ptr<ScopeInbox>& inbox) const noexcept;

 private:
  void TakeEndedElsewhere() noexcept;

  std::string path_;
  // Offset in path_ where each open scope's name begins.
  std::vector<std::size_t> starts_;
  // The id each entry was pushed with, parallel to starts_.
  std::vector<std::uint64_t> ids_;
  std::shared_ptr<ScopeInbox> inbox_;
};

// Ends the entry `id` of the stack whose inbox is `owner`: at once when that
// is the calling thread's stack, else by posting it for the owner to settle.
// Nothing when the owner's thread has gone (its stack went with it).
void LeaveScopeStack(const std::weak_ptr<ScopeInbox>& owner, std::uint64_t id);

}  // namespace kovra
