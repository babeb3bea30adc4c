/*
 * Checks the SASS instruction-count records that a profiler flushes to the sink when a scope
 * closes. Each test builds a session through the fixture, loads the test kernel, launches it
 * inside or outside scopes and filters the sink's samples by metric name. Whether module loads
 * reach the cubin store decides whether instructions can be located and kept. Correlation
 * refusals, missing line tables and set-up refusals are each checked against console output and
 * the SASS loss counter.
 */
#include "profiling/sass_metrics.h"

#include <gtest/gtest.h>

#include <map>

#include "logging/losses.h"
#include "profiling_fixture.h"

namespace kovra::testing {
namespace {

// Tests read this counter before and after a close and compare the difference, so losses from
// earlier steps do not matter.
std::uint64_t SassLosses() { return CurrentLosses()[static_cast<std::size_t>(LossSource::kSassMetrics)]; }

TEST_F(ProfilingTest, ScopeCloseFlushesLocatedInstructionCounts) {
  Subscribe();
  StartSession();
  ASSERT_TRUE(profiler_->Sass().IsConfigured());
  Load(TestModule());
  Open();
  Launch("kovra_test_kernel", 4);
  Launch("kovra_test_kernel", 4);
  Close();
  const auto sass = SassSamples(sink_->Take());
  ASSERT_FALSE(sass.empty());
  std::map<std::uint32_t, const StoredSample*> by_offset;
  for (const auto& s : sass) {
    EXPECT_EQ(s.metric_name, "smsp__sass_inst_executed");
    EXPECT_GT(s.metric_value, 0u);
    EXPECT_EQ(s.function_name, "kovra_test_kernel");
    EXPECT_EQ(s.source_file, "kernels/test_kernel.cu");
    // Instruction i sits at offset 16 * i; the platform's line table puts
    // four instructions on each line from line 40 on.
    EXPECT_EQ(s.pc_offset % 16, 0u);
    EXPECT_EQ(s.source_line, 40 + s.pc_offset / 16 / 4);
    // SASS records leave the PC-sampling fields at zero, and a zero sample_count is also what
    // keeps them out of PcSamples.
    EXPECT_EQ(s.sample_count, 0u);
    EXPECT_EQ(s.device_id, 0u);
    EXPECT_EQ(s.corr_id, 0u);
    EXPECT_EQ(s.ts_ns, 0);
    by_offset[s.pc_offset] = &s;
  }
  // The map keys on offset, so equal sizes mean no instruction got two records.
  EXPECT_EQ(by_offset.size(), sass.size()) << "one record per instruction";

  // The next flush holds only what ran since.
  Open();
  Close();
  EXPECT_TRUE(SassSamples(sink_->Take()).empty());
}

TEST_F(ProfilingTest, NestedClosesFlushEachTime) {
  Subscribe();
  StartSession();
  Load(TestModule());
  Open();
  // Both scopes close later, and each close flushes: the second one holds only the second launch's
  // counts.
  Open();
  Launch("kovra_test_kernel");
  Close();
  EXPECT_FALSE(SassSamples(sink_->Take()).empty());
  Launch("kovra_test_kernel");
  Close();
  EXPECT_FALSE(SassSamples(sink_->Take()).empty());
}

TEST_F(ProfilingTest, NoScopeNoSassRecords) {
  Subscribe();
  StartSession();
  Load(TestModule());
  Launch("kovra_test_kernel");
  // With no scope open the sink gets no records of either kind.
  EXPECT_TRUE(sink_->Take().empty());
}

// The counts of every instruction of the kernel are lost, and counted so.
TEST_F(ProfilingTest, UncapturedModuleGivesNoSassRecord) {
  // Without Subscribe the module load never reaches the cubin store, so correlation is never asked
  // and no Correlation line is printed. Each of the kernel's 24 instructions counts as one loss.
  StartSession();
  Load(TestModule());
  Open();
  Launch("kovra_test_kernel");
  const std::uint64_t before = SassLosses();
  const Console close = Close();
  EXPECT_TRUE(SassSamples(sink_->Take()).empty());
  EXPECT_FALSE(close.Has("Correlation"));
  EXPECT_EQ(SassLosses() - before, kTestModuleInstructions);
}

TEST_F(ProfilingTest, MissingLineInformationGivesLineZero) {
  Subscribe();
  StartSession();
  Load(TestModule("kovra_test_kernel", 24, "kernels/test_kernel.cu", /*line_info=*/false));
  Open();
  Launch("kovra_test_kernel");
  // Debug output is on from SetUp, so the line-0 notice is expected here.
  const Console loud = Close();
  EXPECT_TRUE(
      loud.Has("[KOVRA] Correlation successful, but Line Number is 0. Check for -lineinfo.\n"));
  auto sass = SassSamples(sink_->Take());
  ASSERT_FALSE(sass.empty());
  for (const auto& s : sass) EXPECT_EQ(s.source_line, 0u);

  // Silent with the debug switch off, the records still come.
  SetDebugOutput(false);
  Open();
  Launch("kovra_test_kernel");
  const Console quiet = Close();
  EXPECT_EQ(quiet.err, "");
  EXPECT_FALSE(quiet.Has("Correlation"));
  EXPECT_FALSE(SassSamples(sink_->Take()).empty());
}

TEST_F(ProfilingTest, CorrelationRefusedDropsTheInstruction) {
  Subscribe();
  StartSession();
  Load(TestModule());
  Open();
  Launch("kovra_test_kernel");
  // Injected after the launch so that only the close's correlation meets the refusal. It is
  // cleared right after Close so later steps are not affected.
  sim::InjectResult("cuptiGetSassToSourceCorrelation", CUPTI_ERROR_INVALID_PARAMETER, -1);
  const std::uint64_t before = SassLosses();
  const Console close = Close();
  sim::ClearInjections();
  EXPECT_TRUE(close.Has("[KOVRA-ERROR] Correlation failed with error: CUPTI_ERROR_INVALID_PARAMETER\n"));
  EXPECT_TRUE(SassSamples(sink_->Take()).empty());
  EXPECT_EQ(SassLosses() - before, kTestModuleInstructions);
}

struct SetupFault {
  const char* name;
  const char* entry_point;
};

class SassSetupFaultTest : public ProfilingTest,
                           public ::testing::WithParamInterface<SetupFault> {};

TEST_P(SassSetupFaultTest, RefusalLeavesSassOffSilently) {
  Subscribe();
  // Injected before StartSession so that the SASS set-up in PrepareAtStart is refused. The session
  // must go on with SASS off and nothing on stderr.
  sim::InjectResult(GetParam().entry_point, CUPTI_ERROR_INVALID_PARAMETER);
  const Console start = StartSession();
  EXPECT_FALSE(profiler_->Sass().IsConfigured());
  EXPECT_EQ(start.err, "");
  Load(TestModule());
  Open();
  Launch("kovra_test_kernel");
  Close();
  const auto all = sink_->Take();
  EXPECT_TRUE(SassSamples(all).empty());
  EXPECT_FALSE(PcSamples(all).empty()) << "PC sampling does not depend on SASS";
}

// The name generator turns each case's name field into the test suffix, giving for example
// RefusalLeavesSassOffSilently/ChipName.
INSTANTIATE_TEST_SUITE_P(Faults, SassSetupFaultTest,
                         ::testing::Values(SetupFault{"ChipName", "cuptiDeviceGetChipName"},
                                           SetupFault{"MetricProperties",
                                                      "cuptiSassMetricsGetProperties"}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kovra::testing
