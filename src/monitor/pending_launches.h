#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "monitor/cupti_handler.h"

namespace kovra::monitor {

// Launches seen at the API and not yet matched with their activity record, by
// correlation id. Open addressing with linear probing and backward-shift
// deletion in one flat array: an insert or erase allocates nothing unless the
// table grows, and it only grows (doubling at half load), so once a run has
// reached its steady number of launches in flight no call allocates. Not
// thread-safe: the backend's launch_mutex_ guards it.
class PendingLaunches {
 public:
  explicit PendingLaunches(std::size_t initial_capacity = 256);

  // The entry of `id`, or null.
  LaunchMetadata* Find(std::uint32_t id);
  // The entry of `id`, made (default) when missing; `inserted` says which.
  LaunchMetadata& Emplace(std::uint32_t id, bool& inserted);
  // The same, a new entry made as a copy of `value` (an existing one is left
  // as it is): the launch path fills its entry once, not twice.
  LaunchMetadata& Emplace(std::uint32_t id, const LaunchMetadata& value, bool& inserted);
  bool Erase(std::uint32_t id);
  // Erases every entry for which `drop(entry)` holds; returns how many.
  template <typename Drop>
  std::size_t EraseIf(Drop&& drop) {
    std::size_t erased = 0;
    for (std::size_t i = 0; i < capacity_;) {
      // Erasing shifts a later entry into slot i, which is then looked at again.
      if (slots_[i].used && drop(static_cast<const LaunchMetadata&>(slots_[i].value))) {
        EraseAt(i);
        ++erased;
      } else {
        ++i;
      }
    }
    return erased;
  }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Slot {
    bool used = false;
    std::uint32_t id = 0;
    LaunchMetadata value;
  };

  std::size_t Home(std::uint32_t id) const noexcept;
  void EraseAt(std::size_t index);
  void Grow();

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_;  // a power of two
  std::size_t size_ = 0;
};

// The lock of the pending-launch table. Every launch takes it three times
// (API entry, API exit, the match with its activity record) for a few dozen
// instructions each, where a mutex's lock and unlock cost more than the work
// they guard. Taking it is one atomic exchange and releasing it a plain store;
// a thread that finds it held spins briefly, then yields, so a holder that was
// preempted gets the processor back.
class PendingLaunchesLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins >= kSpinsBeforeYield) std::this_thread::yield();
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 100;
  std::atomic<bool> locked_{false};
};

}  // namespace kovra::monitor
