#include "monitor/event_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/losses.h"
#include "platform/clock.h"

namespace kovra::monitor {
namespace {

ActivityRecord Numbered(std::uint32_t n) {
  ActivityRecord r;
  r.corr_id = n;
  return r;
}

class EventRingTest : public ::testing::Test {
 protected:
  std::unique_ptr<EventRing> ring_ = std::make_unique<EventRing>();
};

TEST_F(EventRingTest, EmptyRingPopsNothing) {
  ActivityRecord out = Numbered(77);
  EXPECT_FALSE(ring_->TryPop(out));
  EXPECT_EQ(out.corr_id, 77u);
  ring_->Push(Numbered(1));
  ASSERT_TRUE(ring_->TryPop(out));
  EXPECT_EQ(out.corr_id, 1u);
}

TEST_F(EventRingTest, FullRingDropsNewestAndCountsIt) {
  for (std::uint32_t i = 0; i < EventRing::kCapacity; ++i) ring_->Push(Numbered(i));
  EXPECT_EQ(ring_->DroppedCount(), 0u);
  // Nobody consumes: the first extra push waits its bound in vain, the second
  // drops at once because the ring is known to be stalled; both are counted.
  const LossCounts losses_before = CurrentLosses();
  const std::int64_t started = SteadyNowNs();
  ring_->Push(Numbered(9999));
  const std::int64_t first_wait = SteadyNowNs() - started;
  ring_->Push(Numbered(9998));
  const std::int64_t both = SteadyNowNs() - started;
  EXPECT_GE(first_wait, EventRing::kMaxWaitNs);
  EXPECT_LT(both - first_wait, EventRing::kMaxWaitNs);
  EXPECT_EQ(ring_->DroppedCount(), 2u);
  EXPECT_EQ(CurrentLosses()[static_cast<std::size_t>(LossSource::kRing)] -
                losses_before[static_cast<std::size_t>(LossSource::kRing)],
            2u);
  ActivityRecord out;
  for (std::uint32_t i = 0; i < EventRing::kCapacity; ++i) {
    ASSERT_TRUE(ring_->TryPop(out));
    ASSERT_EQ(out.corr_id, i);
  }
  EXPECT_FALSE(ring_->TryPop(out));
}

TEST_F(EventRingTest, DropLeavesNoGap) {
  // Fill, overflow, take one: the next push must be the next record out, not
  // stuck behind the index the dropped record had claimed.
  for (std::uint32_t i = 0; i < EventRing::kCapacity; ++i) ring_->Push(Numbered(i));
  ring_->Push(Numbered(5000));
  ActivityRecord out;
  for (std::uint32_t i = 0; i < EventRing::kCapacity; ++i) ASSERT_TRUE(ring_->TryPop(out));
  ring_->Push(Numbered(6000));
  ring_->Push(Numbered(6001));
  ASSERT_TRUE(ring_->TryPop(out));
  EXPECT_EQ(out.corr_id, 6000u);
  ASSERT_TRUE(ring_->TryPop(out));
  EXPECT_EQ(out.corr_id, 6001u);
  EXPECT_FALSE(ring_->TryPop(out));
}

TEST_F(EventRingTest, RecordsRoundTripWithOwnedText) {
  ActivityRecord in;
  in.kind = RecordKind::PcSample;
  in.reason_name = std::string(300, 'r');
  CopyText(in.name, std::string(200, 'k').c_str());
  CopyText(in.user_scope, "global|cudaMemcpy");
  in.stack_hash = 0x1234;
  ring_->Push(in);
  EXPECT_EQ(in.reason_name.size(), 300u) << "push copies, leaving the producer's record intact";
  ActivityRecord out;
  ASSERT_TRUE(ring_->TryPop(out));
  EXPECT_EQ(out.kind, RecordKind::PcSample);
  EXPECT_EQ(out.reason_name, in.reason_name);
  EXPECT_EQ(std::string(out.name), std::string(127, 'k'));
  EXPECT_STREQ(out.user_scope, "global|cudaMemcpy");
  EXPECT_EQ(out.stack_hash, 0x1234u);
}

TEST_F(EventRingTest, TheConsumersOwnPushesBypassTheRing) {
  // The consumer thread pushes ten laps' worth (as when it walks activity
  // buffers): its records go straight to its consume function, in order, while
  // another producer's records wait in the ring. Nothing waits or is dropped.
  ring_->Push(Numbered(100'000));
  std::vector<std::uint32_t> consumed;
  const auto take = [](void* context, const ActivityRecord& record) {
    static_cast<std::vector<std::uint32_t>*>(context)->push_back(record.corr_id);
  };
  {
    EventRing::ConsumerScope consumer(*ring_, take, &consumed);
    for (std::uint32_t i = 0; i < 10 * EventRing::kCapacity; ++i) ring_->Push(Numbered(i));
  }
  ASSERT_EQ(consumed.size(), 10 * EventRing::kCapacity);
  for (std::uint32_t i = 0; i < consumed.size(); ++i) ASSERT_EQ(consumed[i], i);
  EXPECT_EQ(ring_->DroppedCount(), 0u);
  ring_->Push(Numbered(7));  // outside the scope the thread is an ordinary producer again
  ActivityRecord out;
  ASSERT_TRUE(ring_->TryPop(out));
  EXPECT_EQ(out.corr_id, 100'000u);
  ASSERT_TRUE(ring_->TryPop(out));
  EXPECT_EQ(out.corr_id, 7u);
  EXPECT_FALSE(ring_->TryPop(out));
}

// Producers race each other and the consumer: every record is delivered once
// or counted as dropped, and each producer's records arrive in its own order.
TEST_F(EventRingTest, ConcurrentProducersDeliverExactlyOnceInOrder) {
  constexpr std::uint32_t kProducers = 4;
  constexpr std::uint32_t kPerProducer = 20000;
  std::atomic<std::uint32_t> done{0};
  std::vector<std::thread> producers;
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([this, p, &done] {
      for (std::uint32_t i = 0; i < kPerProducer; ++i) {
        ActivityRecord r;
        r.device_id = p;
        r.corr_id = i;
        ring_->Push(r);
      }
      done.fetch_add(1);
    });
  }
  std::vector<std::int64_t> last(kProducers, -1);
  std::uint64_t popped = 0;
  ActivityRecord out;
  for (;;) {
    const bool finished = done.load() == kProducers;
    if (ring_->TryPop(out)) {
      ASSERT_LT(out.device_id, kProducers);
      ASSERT_GT(static_cast<std::int64_t>(out.corr_id), last[out.device_id]);
      last[out.device_id] = out.corr_id;
      ++popped;
    } else if (finished) {
      break;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(popped + ring_->DroppedCount(), std::uint64_t{kProducers} * kPerProducer);
  EXPECT_GT(popped, 0u);
}

}  // namespace
}  // namespace kovra::monitor
