#include "monitor/scope_stack.h"
#include "platform/thread_object.h"

#include <utility>

namespace kovra {

void ScopeInbox::Post(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  ids_.push_back(id);
  pending_.store(true, std::memory_order_release);
}

std::vector<std::uint64_t> ScopeInbox::Take() {
  std::vector<std::uint64_t> ids;
  std::lock_guard lock(mutex_);
  ids.swap(ids_);
  pending_.store(false, std::memory_order_relaxed);
  return ids;
}

ScopeStack& ScopeStack::Current() noexcept {
  return ThreadObject<ScopeStack>();
}

std::string ScopeStack::PathWith(std::string_view name) const {
  std::string path;
  path.reserve(path_.size() + 1 + name.size());
  path = path_;
  if (!starts_.empty()) path.push_back('|');
  path.append(name);
  return path;
}

void ScopeStack::Push(std::string_view name, std::uint64_t id) {
  ids_.push_back(id);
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
  ids_.pop_back();
  // Drop the name and the separator in front of it.
  path_.resize(start == 0 ? 0 : start - 1);
}

bool ScopeStack::Remove(std::uint64_t id) noexcept {
  if (id == 0) return false;
  std::size_t i = ids_.size();
  while (i > 0 && ids_[i - 1] != id) --i;
  if (i == 0) return false;
  const std::size_t at = i - 1;
  if (at + 1 == ids_.size()) {
    Pop();
    return true;
  }
  // An inner entry: cut its name with one separator (the one after it when
  // it is the outermost, else the one before it) and move the later starts.
  const std::size_t cut_begin = at == 0 ? 0 : starts_[at] - 1;
  const std::size_t cut_end = at == 0 ? starts_[1] : starts_[at + 1] - 1;
  const std::size_t cut = cut_end - cut_begin;
  path_.erase(cut_begin, cut);
  for (std::size_t j = at + 1; j < starts_.size(); ++j) starts_[j] -= cut;
  starts_.erase(starts_.begin() + static_cast<std::ptrdiff_t>(at));
  ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

const std::shared_ptr<ScopeInbox>& ScopeStack::Inbox() {
  if (!inbox_) inbox_ = std::make_shared<ScopeInbox>();
  return inbox_;
}

bool ScopeStack::Owns(const std::weak_ptr<ScopeInbox>& inbox) const noexcept {
  // Compares the control blocks without locking the weak pointer: an
  // expired one belongs to a stack that is gone, never to this live one.
  return inbox_ && !inbox.owner_before(inbox_) && !inbox_.owner_before(inbox);
}

void ScopeStack::TakeEndedElsewhere() noexcept {
  try {
    for (const std::uint64_t id : inbox_->Take()) Remove(id);
  } catch (...) {
    // The lock failed: the ids stay posted for the next Settle.
  }
}

void LeaveScopeStack(const std::weak_ptr<ScopeInbox>& owner, std::uint64_t id) {
  ScopeStack& current = ScopeStack::Current();
  if (current.Owns(owner)) {
    current.Remove(id);
    return;
  }
  if (const std::shared_ptr<ScopeInbox> inbox = owner.lock()) inbox->Post(id);
}

}  // namespace kovra
