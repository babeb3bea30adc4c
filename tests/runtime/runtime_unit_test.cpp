// Options, backend selection, session ids, the scope stack and the wall clock.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "monitor/scope_stack.h"
#include "runtime/gpu_backend.h"
#include "runtime/options.h"
#include "runtime/nvtx_capture.h"
#include "runtime/run_info.h"
#include "runtime/session_id.h"
#include "runtime/wall_clock.h"

namespace kovra {
namespace {

TEST(InitOptionsTest, DefaultsAndDerivedRecords) {
  const InitOptions options;
  EXPECT_EQ(options.app_name, "kovra");
  EXPECT_EQ(options.log_path, "");
  EXPECT_EQ(options.system_sample_rate_ms, 0);
  EXPECT_EQ(options.kernel_sample_rate_ms, 0);
  EXPECT_EQ(options.backend, BackendKind::Auto);
  EXPECT_FALSE(options.sampling_auto_start);
  EXPECT_FALSE(options.enable_kernel_details);
  EXPECT_FALSE(options.enable_debug_output);
  EXPECT_TRUE(options.enable_profiling);
  EXPECT_TRUE(options.enable_stack_trace);

  const LoggerOptions logger = MakeLoggerOptions(options, "kovra");
  EXPECT_EQ(logger.base_path, "kovra.log");
  EXPECT_EQ(logger.rotate_bytes, 67'108'864u);
  EXPECT_FALSE(logger.flush_every_line);
}

TEST(InitOptionsTest, BasePathAndAppName) {
  struct Case {
    const char* app_name;
    const char* log_path;
    const char* effective_app;
    const char* base_path;
  };
  const Case cases[] = {
      {"", "", "kovra", "kovra.log"},
      {"train", "", "train", "train.log"},
      {"", "logs/run1", "kovra", "logs/run1"},
      {"train", "out/x.log", "train", "out/x.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.app_name) + "|" + c.log_path);
    InitOptions options;
    options.app_name = c.app_name;
    options.log_path = c.log_path;
    options.system_sample_rate_ms = 250;
    const std::string app = EffectiveAppName(options.app_name);
    EXPECT_EQ(app, c.effective_app);
    const LoggerOptions logger = MakeLoggerOptions(options, app);
    EXPECT_EQ(logger.base_path, c.base_path);
    EXPECT_EQ(logger.system_rate_ms, 250);
  }
}

TEST(InitOptionsTest, MonitorOptionsForceDetailsWithProfiling) {
  struct Case {
    bool profiling;
    bool details;
    bool expected_details;
  };
  for (const Case c : {Case{true, false, true}, Case{false, false, false}, Case{false, true, true},
                       Case{true, true, true}}) {
    InitOptions options;
    options.enable_profiling = c.profiling;
    options.enable_kernel_details = c.details;
    options.enable_debug_output = true;
    options.enable_stack_trace = false;
    options.kernel_sample_rate_ms = 7;
    const MonitorOptions monitor = MakeMonitorOptions(options);
    EXPECT_EQ(monitor.enable_kernel_details, c.expected_details);
    EXPECT_EQ(monitor.enable_profiling, c.profiling);
    EXPECT_TRUE(monitor.enable_debug_output);
    EXPECT_FALSE(monitor.enable_stack_trace);
    EXPECT_EQ(monitor.kernel_sample_rate_ms, 7);
    EXPECT_EQ(monitor.pc_sampling_period, 5000);
  }
}

// The kinds that never reach the NVIDIA management library; the others are
// tested with and without it on the simulated one (nvml_backend_test.cpp).
TEST(SelectGpuBackendTest, KindsWithoutNvmlYieldNoBackendWithTheirReason) {
  const std::string amd = "AMD telemetry not available (KOVRA_ENABLE_AMD=OFF or ROCm not found).";
  struct Case {
    BackendKind kind;
    std::string reason;
  };
  const Case cases[] = {
      {BackendKind::Amd, amd},
      {BackendKind::None, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    std::string reason = "stale text from an earlier call";
    EXPECT_EQ(SelectGpuBackend(c.kind, reason), nullptr);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(SessionIdTest, HasTheFormOfARandomVersion4Uuid) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 200; ++i) {
    const std::string id = GenerateSessionId();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
    variants.insert(id[19]);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(variants.size(), 4u);  // all of 8, 9, a, b show up
}

TEST(SessionIdTest, EveryBitButVersionAndVariantComesFromTheBytes) {
  struct Case {
    std::array<std::uint8_t, 16> bytes;
    const char* id;
  };
  const Case cases[] = {
      {{}, "00000000-0000-4000-8000-000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe},
       "01234567-89ab-4def-9032-547698badcfe"},
  };
  for (const Case& c : cases) EXPECT_EQ(SessionIdFromBytes(c.bytes), c.id);
}

TEST(ScopeStackTest, PathAndDepthFollowPushAndPop) {
  ScopeStack stack;
  EXPECT_EQ(stack.Depth(), 0u);
  EXPECT_EQ(stack.Path(), "");
  EXPECT_EQ(stack.PathWith("A"), "A");

  stack.Push("A");
  stack.Push("b|c");  // a separator inside a name is kept as it is
  stack.Push("");
  EXPECT_EQ(stack.Depth(), 3u);
  EXPECT_EQ(stack.Path(), "A|b|c|");
  EXPECT_EQ(stack.PathWith("N"), "A|b|c||N");

  stack.Pop();
  EXPECT_EQ(stack.Path(), "A|b|c");
  stack.Pop();
  EXPECT_EQ(stack.Path(), "A");
  EXPECT_EQ(stack.PathWith("B"), "A|B");
  stack.Pop();
  stack.Pop();  // popping an empty stack does nothing
  EXPECT_EQ(stack.Depth(), 0u);
  EXPECT_EQ(stack.Path(), "");
}

TEST(ScopeStackTest, EachThreadHasItsOwn) {
  ScopeStack::Current().Push("main");
  std::string seen_on_other = "unset";
  std::thread other([&] { seen_on_other = std::string(ScopeStack::Current().Path()); });
  other.join();
  EXPECT_EQ(seen_on_other, "");
  EXPECT_EQ(ScopeStack::Current().Path(), "main");
  ScopeStack::Current().Pop();
}

// Ranges that end out of order leave their own entry wherever it sits; the
// path and the later entries must stay intact.
TEST(ScopeStackTest, RemoveTakesOutOneEntryWhereverItSits) {
  struct Case {
    std::uint64_t remove;
    bool found;
    std::string_view path_after;
    std::string_view path_with_n;
  };
  const Case cases[] = {
      {3, true, "A|b|c", "A|b|c|N"},    // the innermost: like Pop
      {2, true, "A|", "A||N"},          // in the middle
      {1, true, "b|c|", "b|c||N"},      // the outermost
      {9, false, "A|b|c|", "A|b|c||N"},  // no such entry
      {0, false, "A|b|c|", "A|b|c||N"},  // id 0 names nothing
  };
  for (const Case& c : cases) {
    ScopeStack stack;
    stack.Push("A", 1);
    stack.Push("b|c", 2);
    stack.Push("", 3);
    EXPECT_EQ(stack.Remove(c.remove), c.found) << c.remove;
    EXPECT_EQ(stack.Path(), c.path_after) << c.remove;
    EXPECT_EQ(stack.PathWith("N"), c.path_with_n) << c.remove;
    EXPECT_EQ(stack.Depth(), c.found ? 2u : 3u);
    // What is left still pops and pushes as a stack.
    stack.Push("D", 4);
    stack.Pop();
    EXPECT_EQ(stack.Path(), c.path_after);
  }
  ScopeStack stack;
  stack.Push("A", 1);
  stack.Push("B", 2);
  stack.Push("C", 3);
  ASSERT_TRUE(stack.Remove(2));
  ASSERT_TRUE(stack.Remove(1));
  EXPECT_EQ(stack.Path(), "C");
  ASSERT_TRUE(stack.Remove(3));
  EXPECT_EQ(stack.Path(), "");
  EXPECT_EQ(stack.Depth(), 0u);
}

TEST(NvtxTextTest, WideMessagesBecomeUtf8) {
  struct Case {
    std::wstring_view wide;
    std::string_view utf8;
  };
  const Case cases[] = {
      {L"", ""},
      {L"step", "step"},
      {L"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
      {L"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
      {L"\U0001F600", "\xf0\x9f\x98\x80"},  // beyond 16 bits
  };
  for (const Case& c : cases) EXPECT_EQ(WideToUtf8(std::wstring(c.wide).c_str()), c.utf8);
  EXPECT_EQ(WideToUtf8(nullptr), "");
  if constexpr (sizeof(wchar_t) >= 4) {
    // A surrogate code or a value past U+10FFFF is no character.
    const wchar_t bad[] = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), 0};
    EXPECT_EQ(WideToUtf8(bad), "\xef\xbf\xbd\xef\xbf\xbd");
  }
}

// The launcher variables of one environment, for DetectRank.
const std::map<std::string, std::string>* g_environment = nullptr;
std::optional<std::string> FromTable(const std::string& name) {
  auto it = g_environment->find(name);
  if (it == g_environment->end()) return std::nullopt;
  return it->second;
}

TEST(RankTest, LaunchersInOrderAndTheirJobIds) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    std::optional<RankInfo> expected;
  };
  const Case cases[] = {
      {"no launcher", {{"WORLD_SIZE", "4"}}, std::nullopt},
      {"torchrun", {{"RANK", "3"}, {"WORLD_SIZE", "8"}, {"LOCAL_RANK", "1"}, {"TORCHELASTIC_RUN_ID", "j1"}},
       RankInfo{3, 8, 1, "j1"}},
      {"sizes unknown", {{"RANK", "0"}}, RankInfo{0, -1, -1, ""}},
      {"slurm", {{"SLURM_PROCID", "5"}, {"SLURM_NTASKS", "6"}, {"SLURM_LOCALID", "2"}, {"SLURM_JOB_ID", "991"}},
       RankInfo{5, 6, 2, "991"}},
      {"open mpi",
       {{"OMPI_COMM_WORLD_RANK", "2"}, {"OMPI_COMM_WORLD_SIZE", "4"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "0"}},
       RankInfo{2, 4, 0, ""}},
      {"first family wins, KOVRA_RUN_ID over the launcher's id",
       {{"RANK", "1"}, {"SLURM_PROCID", "9"}, {"SLURM_JOB_ID", "991"}, {"KOVRA_RUN_ID", "mine"}},
       RankInfo{1, -1, -1, "mine"}},
      {"an empty KOVRA_RUN_ID does not hide the job id",
       {{"SLURM_PROCID", "4"}, {"SLURM_JOB_ID", "991"}, {"KOVRA_RUN_ID", ""}}, RankInfo{4, -1, -1, "991"}},
      {"a rank that is no number falls through",
       {{"RANK", "x1"}, {"SLURM_PROCID", "7"}}, RankInfo{7, -1, -1, ""}},
      {"negative, partial or too large ranks are none",
       {{"RANK", "-1"}, {"SLURM_PROCID", "3 "}, {"OMPI_COMM_WORLD_RANK", "99999999999"}}, std::nullopt},
      {"a size that is no number is unknown", {{"RANK", "2"}, {"WORLD_SIZE", "four"}}, RankInfo{2, -1, -1, ""}},
  };
  for (const Case& c : cases) {
    g_environment = &c.environment;
    const std::optional<RankInfo> got = DetectRank(&FromTable);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->rank, c.expected->rank) << c.what;
    EXPECT_EQ(got->world_size, c.expected->world_size) << c.what;
    EXPECT_EQ(got->local_rank, c.expected->local_rank) << c.what;
    EXPECT_EQ(got->run_id, c.expected->run_id) << c.what;
  }
  g_environment = nullptr;
}

TEST(RankTest, DefaultBasePathNamesTheRank) {
  InitOptions options;
  EXPECT_EQ(BaseLogPath(options, "app", 3), "app.rank3.log");
  EXPECT_EQ(BaseLogPath(options, "app"), "app.log");
  options.log_path = "given";
  EXPECT_EQ(BaseLogPath(options, "app", 3), "given");  // a path the user chose is kept
  EXPECT_EQ(MakeLoggerOptions(options, "app", 3).base_path, "given");
}

TEST(WallClockTest, NanosecondsInWholeHundreds) {
  const std::int64_t first = WallClockNs();
  EXPECT_EQ(first % 100, 0);
  EXPECT_GT(first, std::int64_t{1'700'000'000} * 1'000'000'000);  // after 2023
  EXPECT_GE(WallClockNs(), first);
}

}  // namespace
}  // namespace kovra
