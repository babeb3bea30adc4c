#include "monitor/event_ring.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "logging/losses.h"
#include "platform/clock.h"

namespace kovra::monitor {

namespace {
constexpr std::uint64_t kMask = EventRing::kCapacity - 1;
static_assert((EventRing::kCapacity & kMask) == 0, "capacity must be a power of two");

// Polling step of a producer waiting for room: short against the time the
// consumer needs to write a few records, long enough not to spin a core.
constexpr std::int64_t kWaitStepNs = 20'000;

thread_local EventRing::ConsumerScope* t_consumer = nullptr;
}  // namespace

EventRing::ConsumerScope::ConsumerScope(EventRing& ring, ConsumeFn consume, void* context)
    : ring_(ring), consume_(consume), context_(context), previous_(t_consumer) {
  t_consumer = this;
}

EventRing::ConsumerScope::~ConsumerScope() { t_consumer = previous_; }

EventRing::EventRing() {
  for (std::size_t i = 0; i < kCapacity; ++i) {
    slots_[i].sequence.store(i, std::memory_order_relaxed);
  }
}

bool EventRing::TryPush(const ActivityRecord& record) {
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
      return false;  // full
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
  try {
    slot->record = record;  // may allocate: reason_name
    slot->hole = false;
  } catch (...) {
    // The slot is claimed and the consumer will wait for it: it must be
    // published whatever happens, or every record behind it would wait for
    // ever. It goes out as a hole the consumer passes over; the record is lost.
    slot->hole = true;
    CountLoss(LossSource::kRing);
  }
  slot->sequence.store(pos + 1, std::memory_order_release);
  return true;
}

void EventRing::Drop() {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  CountLoss(LossSource::kRing);
}

bool EventRing::IsConsumerThread() const noexcept { return t_consumer != nullptr && &t_consumer->ring_ == this; }

void EventRing::Push(const ActivityRecord& record) {
  if (IsConsumerThread()) {
    t_consumer->consume_(t_consumer->context_, record);
    return;
  }
  if (TryPush(record)) return;
  if (stalled_.load(std::memory_order_relaxed)) return Drop();
  const std::int64_t deadline = SteadyNowNs() + kMaxWaitNs;
  for (int spins = 0; !TryPush(record); ++spins) {
    const std::int64_t now = SteadyNowNs();
    if (now >= deadline) {
      stalled_.store(true, std::memory_order_relaxed);
      return Drop();
    }
    if (spins < 16) {
      std::this_thread::yield();
    } else {
      SleepUntilSteadyNs(std::min(deadline, now + kWaitStepNs));
    }
  }
}

bool EventRing::TryPop(ActivityRecord& out) {
  for (;;) {
    Slot& slot = slots_[tail_ & kMask];
    if (slot.sequence.load(std::memory_order_acquire) != tail_ + 1) return false;
    const bool hole = slot.hole;
    if (!hole) out = std::move(slot.record);
    slot.record.reason_name.clear();
    slot.sequence.store(tail_ + kCapacity, std::memory_order_release);
    ++tail_;
    if (stalled_.load(std::memory_order_relaxed)) stalled_.store(false, std::memory_order_relaxed);
    if (!hole) return true;
  }
}

void EventRing::ResetInForkedChild() {
  for (std::size_t i = 0; i < kCapacity; ++i) {
    slots_[i].record.reason_name.clear();
    slots_[i].sequence.store(i, std::memory_order_relaxed);
  }
  head_.store(0, std::memory_order_relaxed);
  tail_ = 0;
  stalled_.store(false, std::memory_order_relaxed);
}

EventRing& GlobalEventRing() {
  static EventRing ring;
  return ring;
}

}  // namespace kovra::monitor
