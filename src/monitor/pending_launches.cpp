#include "monitor/pending_launches.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace kovra::monitor {

namespace {

// Copies an entry but for the bytes after its scope path's NUL, which mean
// nothing and are most of the entry.
static_assert(std::is_trivially_copyable_v<LaunchMetadata> && std::is_standard_layout_v<LaunchMetadata>);

void CopyEntry(LaunchMetadata& to, const LaunchMetadata& from) {
  constexpr std::size_t kScopeAt = offsetof(LaunchMetadata, user_scope);
  constexpr std::size_t kScopeEnd = kScopeAt + sizeof(LaunchMetadata::user_scope);
  auto* dst = reinterpret_cast<unsigned char*>(&to);
  const auto* src = reinterpret_cast<const unsigned char*>(&from);
  std::memcpy(dst, src, kScopeAt);
  const void* nul = std::memchr(from.user_scope, '\0', sizeof from.user_scope);
  const std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - from.user_scope)
                                            : sizeof from.user_scope - 1;
  std::memcpy(to.user_scope, from.user_scope, length);
  to.user_scope[length] = '\0';
  std::memcpy(dst + kScopeEnd, src + kScopeEnd, sizeof(LaunchMetadata) - kScopeEnd);
}

}  // namespace

PendingLaunches::PendingLaunches(std::size_t initial_capacity)
    : slots_(std::make_unique<Slot[]>(std::bit_ceil(initial_capacity < 8 ? 8 : initial_capacity))),
      capacity_(std::bit_ceil(initial_capacity < 8 ? 8 : initial_capacity)) {}

std::size_t PendingLaunches::Home(std::uint32_t id) const noexcept {
  // Correlation ids are mostly consecutive; a multiplicative hash spreads them
  // while keeping neighbours in few cache lines apart.
  return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> 32) &
         (capacity_ - 1);
}

LaunchMetadata* PendingLaunches::Find(std::uint32_t id) {
  for (std::size_t i = Home(id);; i = (i + 1) & (capacity_ - 1)) {
    Slot& slot = slots_[i];
    if (!slot.used) return nullptr;
    if (slot.id == id) return &slot.value;
  }
}

LaunchMetadata& PendingLaunches::Emplace(std::uint32_t id, bool& inserted) {
  return Emplace(id, LaunchMetadata{}, inserted);
}

LaunchMetadata& PendingLaunches::Emplace(std::uint32_t id, const LaunchMetadata& value, bool& inserted) {
  if ((size_ + 1) * 2 > capacity_) Grow();
  for (std::size_t i = Home(id);; i = (i + 1) & (capacity_ - 1)) {
    Slot& slot = slots_[i];
    if (!slot.used) {
      slot.used = true;
      slot.id = id;
      CopyEntry(slot.value, value);
      ++size_;
      inserted = true;
      return slot.value;
    }
    if (slot.id == id) {
      inserted = false;
      return slot.value;
    }
  }
}

bool PendingLaunches::Erase(std::uint32_t id) {
  for (std::size_t i = Home(id);; i = (i + 1) & (capacity_ - 1)) {
    if (!slots_[i].used) return false;
    if (slots_[i].id == id) {
      EraseAt(i);
      return true;
    }
  }
}

void PendingLaunches::EraseAt(std::size_t index) {
  // Backward shift: move later entries of the probe run into the hole when
  // their home does not lie between the hole and them, so no tombstones.
  const std::size_t mask = capacity_ - 1;
  std::size_t hole = index;
  for (std::size_t j = (hole + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
    const std::size_t home = Home(slots_[j].id);
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole].id = slots_[j].id;
    CopyEntry(slots_[hole].value, slots_[j].value);
    hole = j;
  }
  slots_[hole].used = false;
  --size_;
}

void PendingLaunches::Grow() {
  const std::size_t old_capacity = capacity_;
  std::unique_ptr<Slot[]> old = std::exchange(slots_, std::make_unique<Slot[]>(old_capacity * 2));
  capacity_ = old_capacity * 2;
  size_ = 0;
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (!old[i].used) continue;
    bool inserted = false;
    Emplace(old[i].id, old[i].value, inserted);
  }
}

}  // namespace kovra::monitor
