#include "logging/losses.h"

#include <mutex>

#include "logging/utf8.h"

namespace kovra {
namespace {

constinit std::array<std::atomic<std::uint64_t>, kLossSourceCount> g_losses{};

// Written by the thread that starts a session, read by its collector; a
// fixed array so that marking a failure never allocates.
std::mutex g_reason_mutex;
char g_reason[kSubscribeReasonBytes] = {};

}  // namespace

void CountLoss(LossSource source, std::uint64_t count) noexcept {
  if (count == 0) return;
  g_losses[static_cast<std::size_t>(source)].fetch_add(count, std::memory_order_relaxed);
}

void MarkSubscribeFailed(std::string_view reason) noexcept {
  {
    std::lock_guard lock(g_reason_mutex);
    CopyUtf8Cut(g_reason, reason);
  }
  g_losses[static_cast<std::size_t>(LossSource::kSubscribe)].fetch_add(1, std::memory_order_relaxed);
}

std::string SubscribeFailureReason() {
  std::lock_guard lock(g_reason_mutex);
  return std::string(g_reason);
}

LossCounts CurrentLosses() noexcept {
  LossCounts counts{};
  for (std::size_t i = 0; i < kLossSourceCount; ++i) counts[i] = g_losses[i].load(std::memory_order_relaxed);
  return counts;
}

}  // namespace kovra
