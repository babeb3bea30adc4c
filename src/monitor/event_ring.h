#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "monitor/activity_record.h"

namespace kovra::monitor {

// Lock-free ring between the threads that produce GPU records (many) and the
// collector thread (one consumer).
//
// Slots: each carries a sequence number instead of a plain state flag. Slot i
// starts with sequence i. A producer that read position p from head_ may claim
// slot p%N only while its sequence equals p, and claims it by moving head_ from
// p to p+1 with a compare-exchange; it then copies the record in and publishes
// it with a release store of p+1. The consumer at position t takes the slot
// when its sequence reads t+1 (acquire), moves the record out and hands the slot
// to the next lap with a release store of t+N. head_ moves only on a successful
// claim, so records come out exactly in claim order and never leave a hole.
//
// A producer that fails after its claim (no memory to copy the record's text)
// still publishes the slot, marked as a hole that the consumer passes over,
// and counts the record as a ring loss: an unpublished slot would hold up
// every record behind it for good.
//
// Full ring: a sequence below p means the slot still holds a record of the
// previous lap. The producer then waits for the consumer, polling with short
// sleeps, for at most kMaxWaitNs; only a record still without room after that
// is dropped and counted as a ring loss. Once one producer has waited in vain
// the ring counts as stalled and later producers drop at once instead of each
// waiting the full bound, until the consumer takes a record again: a consumer
// stuck on a blocked disk costs an application thread one bounded wait, not
// one per record.
//
// The consumer's own thread never goes through the ring: a record it pushes
// (it walks the activity buffers, see ConsumerScope) is handed straight to its
// consume function. Waiting for room on that thread could never end, and the
// copies in and out of a slot would be its largest cost. Records of one
// producer keep their order either way; records of different producers were
// never ordered against each other.
class EventRing {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::int64_t kMaxWaitNs = 50'000'000;

  EventRing();
  EventRing(const EventRing&) = delete;
  EventRing& operator=(const EventRing&) = delete;

  // Any thread, any time. Waits a bounded time for room when the ring is full,
  // then drops the record and counts it.
  void Push(const ActivityRecord& record);

  // Collector thread only. True with `out` filled when the next record in claim
  // order is ready; false (and `out` untouched) otherwise.
  bool TryPop(ActivityRecord& out);

  // Empties the ring without consuming anything: in a forked child, where the
  // records are the parent's to write and no other thread exists.
  void ResetInForkedChild();

  // Records dropped because the ring stayed full, since the ring was built.
  std::uint64_t DroppedCount() const { return dropped_.load(std::memory_order_relaxed); }

  // True on a thread inside a ConsumerScope of this ring.
  bool IsConsumerThread() const noexcept;

  // Marks the calling thread as this ring's consumer for the scope's life: a
  // push from it calls `consume(context, record)` instead of using a slot.
  class ConsumerScope {
   public:
    using ConsumeFn = void (*)(void* context, const ActivityRecord& record);
    ConsumerScope(EventRing& ring, ConsumeFn consume, void* context);
    ~ConsumerScope();
    ConsumerScope(const ConsumerScope&) = delete;
    ConsumerScope& operator=(const ConsumerScope&) = delete;

   private:
    friend class EventRing;
    EventRing& ring_;
    ConsumeFn consume_;
    void* context_;
    ConsumerScope* previous_;
  };

 private:
  struct Slot {
    std::atomic<std::uint64_t> sequence{0};
    // The producer claimed the slot but could not copy its record in (no
    // memory for its text): published all the same, and skipped by the
    // consumer. Written before the sequence's release store.
    bool hole = false;
    ActivityRecord record;
  };

  bool TryPush(const ActivityRecord& record);
  void Drop();

  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::uint64_t tail_ = 0;  // read and written by the consumer only
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> stalled_{false};
  alignas(64) std::array<Slot, kCapacity> slots_;
};

// The process-wide ring, shared by every session of the process.
EventRing& GlobalEventRing();

}  // namespace kovra::monitor
