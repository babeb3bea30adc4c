#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "monitor/activity_record.h"

namespace kovra::monitor {

// Lock-free ring between the threads CUPTI calls us on (many producers) and the
// collector thread (one consumer).
//
// Each slot carries a sequence number instead of a plain state flag. Slot i
// starts with sequence i. A producer that read position p from head_ may claim
// slot p%N only while its sequence equals p, and claims it by moving head_ from
// p to p+1 with a compare-exchange; it then copies the record in and publishes
// it with a release store of p+1. The consumer at position t takes the slot
// when its sequence reads t+1 (acquire), moves the record out and hands the slot
// to the next lap with a release store of t+N.
//
// A sequence below p means the slot still holds a record of the previous lap:
// the ring is full and the new record is dropped. head_ moves only on a
// successful claim, so a drop never leaves a hole the consumer would wait at,
// and records come out exactly in claim order. Producers never wait: they
// retry only when another producer won the same position. Drops are counted
// with one relaxed add on the drop path.
class EventRing {
 public:
  static constexpr std::size_t kCapacity = 1024;

  EventRing();
  EventRing(const EventRing&) = delete;
  EventRing& operator=(const EventRing&) = delete;

  // Any thread, any time. Never blocks; drops the record when the ring is full.
  void Push(const ActivityRecord& record);

  // Collector thread only. True with `out` filled when the next record in claim
  // order is ready; false (and `out` untouched) otherwise.
  bool TryPop(ActivityRecord& out);

  // Records dropped because the ring was full, since the ring was built.
  std::uint64_t DroppedCount() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::atomic<std::uint64_t> sequence{0};
    ActivityRecord record;
  };

  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::uint64_t tail_ = 0;  // read and written by the consumer only
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
  alignas(64) std::array<Slot, kCapacity> slots_;
};

// The process-wide ring, shared by every session of the process.
EventRing& GlobalEventRing();

}  // namespace kovra::monitor
