// NVTX ranges from a C++ program become scopes. The program links the
// recorder as a shared library and NVTX is pointed at it from the start
// (ctest sets NVTX_INJECTION64_PATH), so ranges opened before init reach the
// recorder too and must leave no trace. NVTX chooses its tool once per
// process: the one test walks a whole life (before init, a session, after
// shutdown) in order.

#include <gtest/gtest.h>
#include <nvtx3/nvtx3.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logging/json_check.h"
#include "logging/temp_dir.h"
#include "monitor/scope_stack.h"
#include "runtime/options.h"
#include "runtime/runtime.h"

namespace kovra {
namespace {

using testing::JsonReader;
using testing::ReadLines;
using testing::TempDir;

struct TrainDomain {
  static constexpr const char* name{"train"};
};
struct IoDomain {
  static constexpr const char* name{"io"};
};

std::string Path() { return std::string(ScopeStack::Current().Path()); }

struct Seen {
  std::string type;
  std::string name;
  std::string tag;
  std::string path;
  std::string depth;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << s.type << " " << s.name << " [" << s.tag << "] " << s.path << " " << s.depth;
}

TEST(NvtxCaptureTest, RangesOfEveryKindBecomeScopesOfTheSession) {
  TempDir dir;
  // Before init: NVTX attaches to the recorder, which ignores the ranges but
  // keeps their place, so their pops and ends later change nothing.
  ASSERT_EQ(nvtxRangePushA("before init"), 0) << "NVTX did not attach to the recorder";
  const nvtxRangeId_t early = nvtxRangeStartA("started before init");
  EXPECT_EQ(Path(), "");

  InitOptions options;
  options.app_name = "nvtx";
  options.log_path = dir / "run";
  options.backend = BackendKind::None;
  options.enable_profiling = false;
  options.enable_stack_trace = false;
  options.capture_nvtx = true;
  ASSERT_TRUE(Init(options));
  {
    nvtx3::scoped_range_in<TrainDomain> outer{"outer"};
    EXPECT_EQ(Path(), "outer");
    const nvtx3::registered_string_in<IoDomain> read{"registered read"};
    {
      const nvtx3::scoped_range_in<IoDomain> io{read};
      EXPECT_EQ(nvtxRangePushW(L"wide \u00e9t\u00e9 \u65e5\u672c"), 1);  // above "before init"
      EXPECT_EQ(Path(), "outer|registered read|wide \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac");
      EXPECT_EQ(nvtxRangePop(), 1);
    }
    // The default domain's last open range is the one from before init:
    // popping it ends nothing recorded, and a further pop finds nothing.
    EXPECT_EQ(nvtxRangePop(), 0);
    EXPECT_LT(nvtxRangePop(), 0);
    nvtxRangeEnd(early);
    nvtxRangeEnd(12345);  // never handed out
    EXPECT_EQ(Path(), "outer");

    // Start/end ranges may overlap and end on another thread.
    const nvtxRangeId_t first = nvtxRangeStartA("first");
    const nvtxRangeId_t second = nvtxRangeStartA("second");
    EXPECT_EQ(Path(), "outer|first|second");
    nvtxRangeEnd(first);
    EXPECT_EQ(Path(), "outer|second");
    std::thread([second] { nvtxRangeEnd(second); }).join();
    nvtxRangeEnd(second);  // a second end of the same range does nothing
    nvtxRangePushA("last");
    EXPECT_EQ(Path(), "outer|last");  // the owner dropped "second" at this call
    nvtxRangePop();
  }
  EXPECT_EQ(Path(), "");
  Shutdown();

  // After shutdown: nothing is written and no stack changes.
  nvtxRangePushA("after shutdown");
  EXPECT_EQ(Path(), "");
  nvtxRangePop();
  nvtxRangeEnd(nvtxRangeStartA("started after shutdown"));

  std::vector<Seen> seen;
  for (const std::string& line : ReadLines(dir / "run.scope.0.log")) {
    auto record = JsonReader::Parse(line);
    ASSERT_TRUE(record.has_value()) << line;
    const std::string type = record->Text("type");
    if (type != "scope_begin" && type != "scope_end") continue;
    seen.push_back({type, record->Text("name"), record->Text("tag"), record->Text("user_scope"),
                    record->Text("scope_depth")});
  }
  const std::string wide = "wide \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac";
  const std::vector<Seen> expected = {
      {"scope_begin", "outer", "train", "outer", "0"},
      {"scope_begin", "registered read", "io", "outer|registered read", "1"},
      {"scope_begin", wide, "", "outer|registered read|" + wide, "2"},
      {"scope_end", wide, "", "outer|registered read|" + wide, "2"},
      {"scope_end", "registered read", "io", "outer|registered read", "1"},
      {"scope_begin", "first", "", "outer|first", "1"},
      {"scope_begin", "second", "", "outer|first|second", "2"},
      {"scope_end", "first", "", "outer|first", "1"},
      {"scope_end", "second", "", "outer|first|second", "2"},
      {"scope_begin", "last", "", "outer|last", "1"},
      {"scope_end", "last", "", "outer|last", "1"},
      {"scope_end", "outer", "train", "outer", "0"},
  };
  EXPECT_EQ(seen, expected);
}

// Native threads (a framework's workers) keep pushing and popping while
// sessions start and end: no callback may touch a runtime that is going, and
// every session's file stays whole, each thread's ranges nested.
TEST(NvtxCaptureTest, ThreadsRangingAcrossSessionsStartingAndEnding) {
  TempDir dir;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stop, t] {
      const std::string name = "worker " + std::to_string(t);
      while (!stop.load()) {
        if (t % 2 == 0) {
          const nvtx3::scoped_range_in<TrainDomain> outer{name};
          const nvtx3::scoped_range inner{"inner"};
        } else {
          nvtxRangeEnd(nvtxRangeStartA(name.c_str()));
        }
      }
      EXPECT_EQ(Path(), "");
    });
  }
  InitOptions options;
  options.app_name = "nvtx";
  options.backend = BackendKind::None;
  options.enable_profiling = false;
  options.enable_stack_trace = false;
  options.capture_nvtx = true;
  for (int session = 0; session < 3; ++session) {
    options.log_path = dir / ("run" + std::to_string(session));
    ASSERT_TRUE(Init(options));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Shutdown();
  }
  stop = true;
  for (auto& thread : threads) thread.join();

  for (int session = 0; session < 3; ++session) {
    int begins = 0;
    int ends = 0;
    for (const std::string& line : ReadLines(dir / ("run" + std::to_string(session) + ".scope.0.log"))) {
      auto record = JsonReader::Parse(line);
      ASSERT_TRUE(record.has_value()) << line;
      const std::string type = record->Text("type");
      begins += type == "scope_begin";
      ends += type == "scope_end";
      if (type == "scope_begin" && record->Text("name") == "inner") {
        // Inside its worker's range, unless that one began before the session.
        const std::string path = record->Text("user_scope");
        const bool nested = path.rfind("worker ", 0) == 0 && record->Text("scope_depth") == "1";
        EXPECT_TRUE(nested || (path == "inner" && record->Text("scope_depth") == "0")) << line;
      }
    }
    EXPECT_GT(begins, 0) << session;
    // Ranges open when the session ended have no end: at most two per thread.
    EXPECT_LE(begins - ends, 8) << session;
    EXPECT_GE(begins, ends) << session;
  }
}

}  // namespace
}  // namespace kovra
