// The session's source locator: one query per distinct instruction, none for
// a module without line information, answers kept only when they last.
#include <gtest/gtest.h>

#include <cupti.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kovra_sim/control.h"
#include "profiling/cubin_store.h"
#include "profiling/source_correlation.h"
#include "profiling_fixture.h"

namespace kovra::testing {
namespace {

class SourceLocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(3); }
  void TearDown() override { sim::Reset(); }

  // Stores `desc`'s image under `crc` (any 64-bit value: the store does not
  // check it) and returns the CRC.
  std::uint64_t Store(const sim::ModuleDesc& desc, std::uint64_t crc) {
    const auto image = sim::BuildModuleImage(desc);
    cubins_.Store(crc, image.data(), image.size());
    return crc;
  }

  CubinStore cubins_;
  SourceLocator locator_{cubins_};
};

TEST_F(SourceLocatorTest, AsksOncePerInstructionAndKeepsLastingAnswers) {
  const std::uint64_t crc = Store(TestModule("k", 8), 0x1234'0000'ABCDull);
  struct Step {
    const char* function;
    std::uint64_t pc;
    CUptiResult result;
    std::uint32_t line;
    std::uint64_t queries_after;
  };
  const Step steps[] = {
      {"k", 16 * 5, CUPTI_SUCCESS, 41, 1},
      {"k", 16 * 5, CUPTI_SUCCESS, 41, 1},                   // kept
      {"k", 16 * 6, CUPTI_SUCCESS, 41, 2},
      {"other", 16 * 5, CUPTI_ERROR_INVALID_PARAMETER, 0, 3},  // same offset, another function
      {"other", 16 * 5, CUPTI_ERROR_INVALID_PARAMETER, 0, 3},  // a lasting refusal is kept too
      {"k", 16 * 8, CUPTI_ERROR_INVALID_PARAMETER, 0, 4},      // past the end
      {"k", 16 * 8, CUPTI_ERROR_INVALID_PARAMETER, 0, 4},
      {nullptr, 0, CUPTI_ERROR_INVALID_PARAMETER, 0, 4},       // no name: refused unasked
  };
  for (const Step& step : steps) {
    const SourceLocator::Answer answer = locator_.Locate(crc, step.function, step.pc);
    const std::string where = std::string(step.function != nullptr ? step.function : "(null)") + "@" +
                              std::to_string(step.pc);
    ASSERT_TRUE(answer.known_module) << where;
    ASSERT_NE(answer.location, nullptr) << where;
    EXPECT_EQ(answer.result, step.result) << where;
    EXPECT_EQ(answer.location->line, step.line) << where;
    EXPECT_EQ(answer.location->file_name, step.line != 0 ? "kernels/test_kernel.cu" : "") << where;
    EXPECT_EQ(locator_.Queries(), step.queries_after) << where;
  }
  EXPECT_EQ(sim::SourceLookups().lookups, 4u);

  // A SASS record names the module by the low 32 bits of its CRC: the same
  // instruction, already located.
  const SourceLocator::Answer sass = locator_.LocateByLow32(static_cast<std::uint32_t>(crc), "k", 16 * 5);
  ASSERT_TRUE(sass.known_module);
  EXPECT_EQ(sass.location->line, 41u);
  EXPECT_EQ(locator_.Queries(), 4u);

  // A module never captured: nothing asked.
  EXPECT_FALSE(locator_.Locate(crc + 1, "k", 0).known_module);
  EXPECT_FALSE(locator_.LocateByLow32(0xFFFF'FFFFu, "k", 0).known_module);
  EXPECT_EQ(locator_.Queries(), 4u);

  // Clear forgets the answers: asked again.
  locator_.Clear();
  EXPECT_EQ(locator_.Locate(crc, "k", 16 * 5).location->line, 41u);
  EXPECT_EQ(locator_.Queries(), 5u);
}

TEST_F(SourceLocatorTest, PassingFailureIsAskedAgain) {
  const std::uint64_t crc = Store(TestModule("k", 8), 77);
  sim::InjectResult("cuptiGetSassToSourceCorrelation", CUPTI_ERROR_UNKNOWN);
  const SourceLocator::Answer refused = locator_.Locate(crc, "k", 16);
  ASSERT_TRUE(refused.known_module);
  EXPECT_EQ(refused.result, CUPTI_ERROR_UNKNOWN);
  EXPECT_EQ(refused.location->line, 0u);
  const SourceLocator::Answer again = locator_.Locate(crc, "k", 16);
  EXPECT_EQ(again.result, CUPTI_SUCCESS);
  EXPECT_EQ(again.location->line, 40u);
  EXPECT_EQ(locator_.Queries(), 2u);
}

// A module without line information costs a query for the first instruction
// asked and one for its function's start; a module whose table leaves out
// some instructions keeps being asked.
TEST_F(SourceLocatorTest, ModuleWithoutLinesIsAskedNoMore) {
  const std::uint64_t bare = Store(TestModule("k", 64, "k.cu", /*line_info=*/false), 1);
  sim::FunctionDesc sparse;
  sparse.name = "s";
  sparse.instruction_count = 8;
  sparse.lines = {{0, "s.cu", "/s", 3}, {48, "s.cu", "/s", 9}};
  const std::uint64_t partial = Store(sim::ModuleDesc{{sparse}, true}, 2);
  sim::FunctionDesc late = sparse;  // no line at its first instruction
  late.name = "late";
  late.lines = {{48, "l.cu", "/l", 12}};
  const std::uint64_t starts_bare = Store(sim::ModuleDesc{{late}, true}, 3);

  for (std::uint64_t i = 0; i < 64; ++i) {
    const SourceLocator::Answer answer = locator_.Locate(bare, "k", 16 * ((i + 7) % 64));
    ASSERT_EQ(answer.result, CUPTI_SUCCESS);
    EXPECT_EQ(answer.location->line, 0u);
  }
  EXPECT_EQ(locator_.Queries(), 2u);

  const std::uint64_t before = locator_.Queries();
  EXPECT_EQ(locator_.Locate(partial, "s", 16).location->line, 0u);  // and pc 0, which has a line
  EXPECT_EQ(locator_.Locate(partial, "s", 48).location->line, 9u);
  EXPECT_EQ(locator_.Locate(partial, "s", 0).location->line, 3u);
  EXPECT_EQ(locator_.Queries(), before + 3);

  // A table that leaves out the first instruction reads as code without
  // line information: the rule's price, paid only by tables no compiler writes.
  EXPECT_EQ(locator_.Locate(starts_bare, "late", 16).location->line, 0u);
  EXPECT_EQ(locator_.Locate(starts_bare, "late", 48).location->line, 0u);
  EXPECT_EQ(locator_.Queries(), before + 5);
}

TEST_F(SourceLocatorTest, ThreadsAskEachInstructionOnce) {
  const std::uint64_t crc = Store(TestModule("k", 128), 5);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::uint32_t i = 0; i < 128; ++i) {
          const std::uint32_t pc = 16 * ((i * 37 + static_cast<std::uint32_t>(t) * 11) % 128);
          const SourceLocator::Answer answer = locator_.Locate(crc, "k", pc);
          if (answer.result != CUPTI_SUCCESS || answer.location->line != 40 + pc / 64) ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_EQ(locator_.Queries(), 128u);
  EXPECT_EQ(sim::SourceLookups().lookups, 128u);
}

// A whole scope cycle around one kernel of N instructions: PC samples and SASS
// records together ask at most N times, and a second cycle asks nothing more.
TEST_F(ProfilingTest, ScopeCycleAsksAtMostOncePerInstruction) {
  constexpr std::uint32_t kInstructions = 400;
  Subscribe();
  StartSession();
  Load(TestModule("kovra_test_kernel", kInstructions));
  SetDebugOutput(false);
  Open();
  Launch("kovra_test_kernel", 28, 2'000'000);
  Close();
  const auto samples = sink_->Take();
  const auto pc = PcSamples(samples);
  const auto sass = SassSamples(samples);
  ASSERT_FALSE(pc.empty());
  ASSERT_EQ(sass.size(), kInstructions);
  std::set<std::uint32_t> located_lines;
  for (const auto& s : sass) {
    EXPECT_EQ(s.source_line, 40 + s.pc_offset / 64) << s.pc_offset;
    EXPECT_EQ(s.source_file, "kernels/test_kernel.cu");
  }
  for (const auto& s : pc) {
    EXPECT_EQ(s.source_file, "kernels/test_kernel.cu");
    located_lines.insert(s.source_line);
  }
  EXPECT_GT(located_lines.size(), 1u);
  const std::uint64_t lookups = sim::SourceLookups().lookups;
  EXPECT_GT(lookups, 0u);
  EXPECT_LE(lookups, kInstructions);
  EXPECT_EQ(profiler_->Sources().Queries(), lookups);

  Open();
  Launch("kovra_test_kernel", 28, 2'000'000);
  Close();
  EXPECT_EQ(SassSamples(sink_->Take()).size(), kInstructions);
  EXPECT_EQ(sim::SourceLookups().lookups, lookups);
}

// Without line information: two queries for the whole kernel, and the records
// and lines read as if each instruction had been asked.
TEST_F(ProfilingTest, ScopeCycleWithoutLinesAsksTwice) {
  constexpr std::uint32_t kInstructions = 100;
  Subscribe();
  StartSession();
  Load(TestModule("kovra_test_kernel", kInstructions, "kernels/test_kernel.cu", /*line_info=*/false));
  Open();
  Launch("kovra_test_kernel", 28, 2'000'000);
  const Console close = Close();
  const auto samples = sink_->Take();
  ASSERT_EQ(SassSamples(samples).size(), kInstructions);
  ASSERT_FALSE(PcSamples(samples).empty());
  for (const auto& s : samples) EXPECT_EQ(s.source_line, 0u);
  EXPECT_EQ(close.Count("[KOVRA] Correlation successful, but Line Number is 0. Check for -lineinfo.\n"),
            kInstructions);
  EXPECT_LE(sim::SourceLookups().lookups, 2u);
}

}  // namespace
}  // namespace kovra::testing
