#include "monitor/event_ring.h"

#include <utility>

namespace kovra::monitor {

namespace {
constexpr std::uint64_t kMask = EventRing::kCapacity - 1;
static_assert((EventRing::kCapacity & kMask) == 0, "capacity must be a power of two");
}  // namespace

EventRing::EventRing() {
  for (std::size_t i = 0; i < kCapacity; ++i) {
    slots_[i].sequence.store(i, std::memory_order_relaxed);
  }
}

void EventRing::Push(const ActivityRecord& record) {
  std::uint64_t pos = head_.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  for (;;) {
    slot = &slots_[pos & kMask];
    const std::uint64_t seq = slot->sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<std::int64_t>(seq - pos);
    if (diff == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      // Another producer took this position; pos now holds the current head.
    } else if (diff < 0) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
  slot->record = record;
  slot->sequence.store(pos + 1, std::memory_order_release);
}

bool EventRing::TryPop(ActivityRecord& out) {
  Slot& slot = slots_[tail_ & kMask];
  if (slot.sequence.load(std::memory_order_acquire) != tail_ + 1) return false;
  out = std::move(slot.record);
  slot.record.reason_name.clear();
  slot.sequence.store(tail_ + kCapacity, std::memory_order_release);
  ++tail_;
  return true;
}

EventRing& GlobalEventRing() {
  static EventRing ring;
  return ring;
}

}  // namespace kovra::monitor
