#include "logging/losses.h"

namespace kovra {
namespace {

constinit std::array<std::atomic<std::uint64_t>, kLossSourceCount> g_losses{};

}  // namespace

void CountLoss(LossSource source, std::uint64_t count) noexcept {
  if (count == 0) return;
  g_losses[static_cast<std::size_t>(source)].fetch_add(count, std::memory_order_relaxed);
}

void MarkSubscribeFailed() noexcept {
  g_losses[static_cast<std::size_t>(LossSource::kSubscribe)].fetch_add(1, std::memory_order_relaxed);
}

LossCounts CurrentLosses() noexcept {
  LossCounts counts{};
  for (std::size_t i = 0; i < kLossSourceCount; ++i) counts[i] = g_losses[i].load(std::memory_order_relaxed);
  return counts;
}

}  // namespace kovra
