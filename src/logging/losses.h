#pragma once

// Process-wide counts of records the recorder could not deliver, by cause.
//
// Any thread may count a loss at any time with one relaxed atomic add; the
// monitor's collector thread reads the counters, writes a "records_lost" line
// for every increase it has not reported yet, and the session summary gives
// the increase since the session began. The counters only grow: a session
// takes a snapshot at its start instead of resetting them, so a late count
// from the previous session's threads is never mistaken for a reset.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovra {

// In the order the records and the summary list them.
enum class LossSource : std::uint8_t {
  kRing,        // dropped after the bounded wait for room in the event ring
  kCupti,       // CUPTI's own dropped-record count
  kCuptiBuffer, // records of activity buffers that could not be read to the end
  kPending,     // API-side data of launches that expired unmatched
  kPcSampling,  // PC samples CUPTI could not hold, or that could not be stored
  kSassMetrics, // SASS instruction counts of an unknown module or unmapped to source
  kStack,       // host stacks that could not be captured
  kWrite,       // lines a log channel could not write
  kSubscribe,   // GPU tracing could not start at all (count stays 0)
};

inline constexpr std::size_t kLossSourceCount = 9;

// The "source" text of a records_lost line.
constexpr std::string_view LossSourceName(LossSource source) {
  constexpr std::array<std::string_view, kLossSourceCount> kNames = {
      "ring", "cupti", "cupti_buffer", "pending", "pc_sampling", "sass_metrics", "stack", "write", "subscribe"};
  return kNames[static_cast<std::size_t>(source)];
}

using LossCounts = std::array<std::uint64_t, kLossSourceCount>;

// Adds `count` lost records of `source`.
void CountLoss(LossSource source, std::uint64_t count = 1) noexcept;
// Marks that GPU tracing could not start; it has no record count of its own.
// `reason` says why (CUPTI's result name, the tool holding CUPTI); the latest
// one is kept for the loss report, cut to kSubscribeReasonBytes - 1 bytes.
void MarkSubscribeFailed(std::string_view reason = {}) noexcept;
inline constexpr std::size_t kSubscribeReasonBytes = 256;
// The reason of the latest failed subscription; empty before any.
std::string SubscribeFailureReason();
// Every counter now. The subscribe entry is the number of failed
// subscriptions, which a reader shows as a loss of unknown size.
LossCounts CurrentLosses() noexcept;

}  // namespace kovra
