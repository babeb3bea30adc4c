#include "host_blocks.h"

#include <new>

namespace kovra::sim {
namespace {

constexpr std::size_t kPageBytes = 4096;
// Enough for the scratch buffers of a training step's largest copies; more is
// given back to the allocator.
constexpr std::size_t kMaxKeptBytes = std::size_t{256} << 20;
// As the real allocator aligns device memory. Aligned operator new rather
// than aligned_alloc, which not every C runtime has (Windows').
constexpr std::align_val_t kAlignment{256};

void Free(void* block) noexcept { ::operator delete(block, kAlignment); }

std::size_t Capacity(std::size_t bytes) { return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes; }

}  // namespace

HostBlocks& HostBlocks::Get() {
  static auto* instance = new HostBlocks();
  return *instance;
}

void* HostBlocks::Take(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  const std::size_t want = Capacity(bytes);
  {
    std::lock_guard lock(mu_);
    // A kept block of up to twice the size serves; a larger one would tie up
    // memory that a later, larger request may need.
    auto it = kept_.lower_bound(want);
    if (it != kept_.end() && it->first <= 2 * want) {
      void* block = it->second;
      kept_bytes_ -= it->first;
      kept_.erase(it);
      return block;
    }
  }
  void* block = ::operator new(want, kAlignment, std::nothrow);
  if (block == nullptr) return nullptr;
  std::lock_guard lock(mu_);
  capacity_[block] = want;
  return block;
}

void HostBlocks::Give(void* block) {
  if (block == nullptr) return;
  std::unique_lock lock(mu_);
  auto it = capacity_.find(block);
  if (it == capacity_.end()) return;
  const std::size_t cap = it->second;
  if (kept_bytes_ + cap > kMaxKeptBytes) {
    capacity_.erase(it);
    lock.unlock();
    Free(block);
    return;
  }
  kept_.emplace(cap, block);
  kept_bytes_ += cap;
}

void HostBlocks::Clear() {
  std::multimap<std::size_t, void*> kept;
  {
    std::lock_guard lock(mu_);
    kept.swap(kept_);
    for (const auto& [cap, block] : kept) capacity_.erase(block);
    kept_bytes_ = 0;
  }
  for (const auto& [cap, block] : kept) Free(block);
}

std::size_t HostBlocks::KeptBytes() {
  std::lock_guard lock(mu_);
  return kept_bytes_;
}

}  // namespace kovra::sim
