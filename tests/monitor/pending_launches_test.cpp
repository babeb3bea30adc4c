// The pending-launch table: entries keep every field and their whole scope
// path through the table's growth and the shifts that erasing makes.

#include "monitor/pending_launches.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace kovra::monitor {
namespace {

// A scope path of its own for each id, of lengths from 0 to the longest a
// field holds (255 bytes).
std::string PathOf(std::uint32_t id) { return std::string(id * 7 % 256, static_cast<char>('a' + id % 26)); }

LaunchMetadata EntryOf(std::uint32_t id) {
  LaunchMetadata m;
  m.api_start_ns = 1000 + id;
  m.grid_x = static_cast<std::int32_t>(id);
  m.max_active_blocks = static_cast<std::int32_t>(id % 5);
  const std::string path = PathOf(id);
  std::memcpy(m.user_scope, path.c_str(), path.size() + 1);
  m.stack_hash = 0x9000 + id;
  m.extra_records = id % 3;
  m.recorded_steady_ns = 7 * id;
  return m;
}

void ExpectEntry(PendingLaunches& table, std::uint32_t id) {
  const LaunchMetadata* e = table.Find(id);
  ASSERT_NE(e, nullptr) << id;
  const LaunchMetadata want = EntryOf(id);
  EXPECT_EQ(e->api_start_ns, want.api_start_ns) << id;
  EXPECT_EQ(e->grid_x, want.grid_x) << id;
  EXPECT_EQ(e->max_active_blocks, want.max_active_blocks) << id;
  EXPECT_EQ(std::string(e->user_scope), PathOf(id)) << id;
  EXPECT_EQ(e->stack_hash, want.stack_hash) << id;
  EXPECT_EQ(e->extra_records, want.extra_records) << id;
  EXPECT_EQ(e->recorded_steady_ns, want.recorded_steady_ns) << id;
}

TEST(PendingLaunchesTest, EntriesSurviveGrowthAndErasure) {
  PendingLaunches table(8);
  constexpr std::uint32_t kIds = 600;  // grows from 8 slots to 2048
  for (std::uint32_t id = 1; id <= kIds; ++id) {
    bool inserted = false;
    table.Emplace(id, EntryOf(id), inserted);
    ASSERT_TRUE(inserted) << id;
  }
  EXPECT_GE(table.capacity(), 2 * kIds);
  for (std::uint32_t id = 1; id <= kIds; id += 3) EXPECT_TRUE(table.Erase(id)) << id;
  // Erased ids come back with other entries, into slots shifts moved others out of.
  for (std::uint32_t id = 1; id <= kIds; id += 3) {
    bool inserted = false;
    table.Emplace(id + 10'000, EntryOf(id + 10'000), inserted);
    ASSERT_TRUE(inserted);
  }
  for (std::uint32_t id = 1; id <= kIds; ++id) {
    if (id % 3 == 1) {
      EXPECT_EQ(table.Find(id), nullptr) << id;
      ExpectEntry(table, id + 10'000);
    } else {
      ExpectEntry(table, id);
    }
  }
  // An existing entry is left as it was.
  bool inserted = true;
  LaunchMetadata& kept = table.Emplace(2, EntryOf(3), inserted);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(std::string(kept.user_scope), PathOf(2));
  // A default entry has an empty path.
  LaunchMetadata& fresh = table.Emplace(99'999, inserted);
  EXPECT_TRUE(inserted);
  EXPECT_STREQ(fresh.user_scope, "");
  EXPECT_EQ(fresh.api_start_ns, 0);
}

}  // namespace
}  // namespace kovra::monitor
