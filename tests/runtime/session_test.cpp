// Whole sessions through Init, scopes, system periods and Shutdown, read back
// from the files they write. A test backend stands in for GPU telemetry where
// the periodic sampler must run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "logging/json_check.h"
#include "logging/temp_dir.h"
#include "monitor/scope_stack.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "runtime/runtime.h"
#include "runtime/user_scope.h"
#include "support/process_support.h"

namespace kovra {
namespace {

using testing::JsonReader;
using testing::JsonValue;
using testing::Member;
using testing::ReadLines;
using testing::TempDir;

class TestBackend : public IGpuBackend {
 public:
  DeviceSnapshot SampleDevices() override {
    ++calls;
    DeviceSample device;
    device.id = 0;
    device.name = "telemetry";
    return std::vector<DeviceSample>{device};
  }
  std::atomic<int> calls{0};
};

std::shared_ptr<TestBackend>& Backend() {
  static auto backend = std::make_shared<TestBackend>();
  return backend;
}

std::shared_ptr<IGpuBackend> SelectTestBackend(BackendKind, std::string& reason) {
  reason.clear();
  return Backend();
}

void WaitForBackendCalls(int at_least) {
  for (int i = 0; i < 5000 && Backend()->calls.load() < at_least; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { Backend()->calls = 0; }
  void TearDown() override {
    Shutdown();
    ASSERT_EQ(ScopeStack::Current().Depth(), 0u);
  }

  InitOptions Options() const {
    InitOptions options;
    options.app_name = "app";
    options.log_path = dir_ / "run";
    options.enable_profiling = false;
    options.enable_stack_trace = false;
    return options;
  }

  std::vector<JsonValue> Records(const std::string& channel) const {
    std::vector<JsonValue> records;
    for (const std::string& line : ReadLines(dir_ / ("run." + channel + ".0.log"))) {
      auto record = JsonReader::Parse(line);
      EXPECT_TRUE(record.has_value()) << line;
      if (record) records.push_back(std::move(*record));
    }
    return records;
  }

  static std::vector<std::string> Types(const std::vector<JsonValue>& records) {
    std::vector<std::string> types;
    for (const JsonValue& record : records) types.push_back(record.Text("type"));
    return types;
  }

  TempDir dir_;
};

TEST_F(SessionTest, RecordsOfOneSessionInOrder) {
  InitOptions options = Options();
  options.sampling_auto_start = true;
  options.backend = BackendKind::None;
  ASSERT_TRUE(Init(options));
  ASSERT_NE(CurrentRuntime(), nullptr);
  const std::string session_id = CurrentRuntime()->SessionId();
  {
    UserScope a("A", "tag-a");
    UserScope b("B", "");
    EXPECT_EQ(ScopeStack::Current().Path(), "A|B");
  }
  SystemStart("phase");
  SystemStop("phase");
  Shutdown();
  EXPECT_EQ(CurrentRuntime(), nullptr);

  const auto device = Records("device");
  const auto scope = Records("scope");
  const auto system = Records("system");
  // Where no GPU driver can be reached (the cuda flavour on these machines),
  // the device file also says that tracing never started.
  std::vector<std::string> device_types = Types(device);
  if (device_types.size() == 3 && device_types[1] == "records_lost") {
    EXPECT_EQ(device[1].Text("source"), "subscribe");
    device_types.erase(device_types.begin() + 1);
  }
  EXPECT_EQ(device_types, (std::vector<std::string>{"init", "shutdown"}));
  EXPECT_EQ(Types(scope),
            (std::vector<std::string>{"init", "scope_begin", "scope_begin", "scope_end", "scope_end", "shutdown"}));
  EXPECT_EQ(Types(system), (std::vector<std::string>{"init", "system_start", "system_start", "system_stop",
                                                     "session_summary", "shutdown"}));
  // No backend: "sampling_start" is written, "sampling_end" is not.
  EXPECT_EQ(system[1].Text("name"), "sampling_start");
  EXPECT_EQ(system[2].Text("name"), "phase");
  EXPECT_EQ(system[3].Text("name"), "phase");

  const std::vector<std::string> lines = ReadLines(dir_ / "run.scope.0.log");
  EXPECT_EQ(ReadLines(dir_ / "run.device.0.log").front(), lines.front());
  EXPECT_EQ(ReadLines(dir_ / "run.system.0.log").back(), lines.back());
  EXPECT_EQ(scope[0].Text("log_path"), dir_ / "run");
  EXPECT_TRUE(Member(scope[0], "cuda_static_devices").items.empty());  // backend None

  struct Expected {
    const char* name;
    const char* tag;
    const char* path;
    const char* depth;
  };
  const Expected expected[] = {{"A", "tag-a", "A", "0"}, {"B", "", "A|B", "1"}, {"B", "", "A|B", "1"},
                               {"A", "tag-a", "A", "0"}};
  for (int i = 0; i < 4; ++i) {
    const JsonValue& record = scope[static_cast<std::size_t>(i) + 1];
    EXPECT_EQ(record.Text("name"), expected[i].name);
    EXPECT_EQ(record.Text("tag"), expected[i].tag);
    EXPECT_EQ(record.Text("user_scope"), expected[i].path);
    EXPECT_EQ(record.Text("scope_depth"), expected[i].depth);
  }
  for (const auto* records : {&device, &scope, &system}) {
    for (const JsonValue& record : *records) {
      EXPECT_EQ(record.Text("session_id"), session_id);
      EXPECT_EQ(record.Text("app"), "app");
      EXPECT_EQ(std::stoll(record.Text("ts_ns")) % 100, 0);
    }
  }
}

// A rank of a distributed job says so right after init, with both clocks
// read together; its summary counts the line.
TEST_F(SessionTest, ARankWritesRunInfoAfterInit) {
  ASSERT_TRUE(AssignEnvironmentVariable("OMPI_COMM_WORLD_RANK", "5"));
  ASSERT_TRUE(AssignEnvironmentVariable("OMPI_COMM_WORLD_SIZE", "6"));
  ASSERT_TRUE(AssignEnvironmentVariable("KOVRA_RUN_ID", "job \"42\""));
  InitOptions options = Options();
  options.backend = BackendKind::None;
  const bool started = Init(options);
  const std::int64_t steady_after = SteadyNowNs();
  UnsetEnvironmentVariable("OMPI_COMM_WORLD_RANK");
  UnsetEnvironmentVariable("OMPI_COMM_WORLD_SIZE");
  UnsetEnvironmentVariable("KOVRA_RUN_ID");
  ASSERT_TRUE(started);
  Shutdown();

  const auto system = Records("system");
  ASSERT_EQ(Types(system),
            (std::vector<std::string>{"init", "run_info", "session_summary", "shutdown"}));
  const JsonValue& info = system[1];
  EXPECT_EQ(info.Keys(), (std::vector<std::string>{"type", "pid", "app", "session_id", "ts_ns", "rank",
                                                   "world_size", "local_rank", "host", "run_id", "realtime_ns",
                                                   "steady_ns"}));
  EXPECT_EQ(info.Text("session_id"), system[0].Text("session_id"));
  EXPECT_EQ(info.Text("rank"), "5");
  EXPECT_EQ(info.Text("world_size"), "6");
  EXPECT_EQ(info.Text("local_rank"), "-1");
  EXPECT_EQ(info.Text("run_id"), "job \"42\"");
  EXPECT_EQ(info.Text("host"), HostName());
  EXPECT_EQ(info.Text("ts_ns"), info.Text("realtime_ns"));
  EXPECT_GE(std::stoll(info.Text("realtime_ns")), std::stoll(system[0].Text("ts_ns")));
  EXPECT_LE(std::stoll(info.Text("steady_ns")), steady_after);
  EXPECT_NE(system[2].Text("written"), "<missing>");
  EXPECT_NE(ReadLines(dir_ / "run.system.0.log")[2].find(R"("run_info":1)"), std::string::npos);
  // The scope and device files are as for any session.
  EXPECT_EQ(Types(Records("scope")), (std::vector<std::string>{"init", "shutdown"}));
}

TEST_F(SessionTest, InitOnARunningSessionEndsItFirst) {
  ASSERT_TRUE(Init(Options()));
  const std::string first = CurrentRuntime()->SessionId();
  const std::uint64_t first_scope = UserScope("one", "").ScopeId();
  ASSERT_TRUE(Init(Options()));
  const std::string second = CurrentRuntime()->SessionId();
  EXPECT_NE(first, second);
  EXPECT_GT(UserScope("two", "").ScopeId(), first_scope);
  Shutdown();
  Shutdown();  // a second shutdown writes nothing

  const auto scope = Records("scope");
  ASSERT_EQ(Types(scope), (std::vector<std::string>{"init", "scope_begin", "scope_end", "shutdown", "init",
                                                    "scope_begin", "scope_end", "shutdown"}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(scope[i].Text("session_id"), first);
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(scope[i].Text("session_id"), second);
}

TEST_F(SessionTest, ScopesOutsideASessionWriteNothingButTakeIds) {
  std::uint64_t before_id = 0;
  {
    UserScope before("before", "");
    before_id = before.ScopeId();
    EXPECT_EQ(ScopeStack::Current().Depth(), 0u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  // Begun before the session, ended inside it: only the end is written, on an
  // empty stack.
  auto straddling = std::make_unique<UserScope>("straddling", "");
  EXPECT_EQ(straddling->ScopeId(), before_id + 1);
  ASSERT_TRUE(Init(Options()));
  straddling.reset();
  Shutdown();
  UserScope after("after", "");
  EXPECT_EQ(ScopeStack::Current().Depth(), 0u);

  const auto scope = Records("scope");
  ASSERT_EQ(Types(scope), (std::vector<std::string>{"init", "scope_end", "shutdown"}));
  EXPECT_EQ(scope[1].Text("user_scope"), "straddling");
  EXPECT_EQ(scope[1].Text("scope_depth"), "0");
}

// (type, name, user_scope, scope_depth) of every scope record.
using ScopeRow = std::tuple<std::string, std::string, std::string, std::string>;
std::vector<ScopeRow> ScopeRows(const std::vector<JsonValue>& records) {
  std::vector<ScopeRow> rows;
  for (const JsonValue& r : records) {
    if (r.Text("type") != "scope_begin" && r.Text("type") != "scope_end") continue;
    rows.emplace_back(r.Text("type"), r.Text("name"), r.Text("user_scope"), r.Text("scope_depth"));
  }
  return rows;
}

// A scope leaves its own entry, not the top of the stack: one that ends while
// a later scope is still open leaves that one in the path, and every end
// repeats its begin's path and depth.
TEST_F(SessionTest, AScopeEndingOutOfOrderLeavesOnlyItsOwnEntry) {
  ASSERT_TRUE(Init(Options()));
  auto a = std::make_unique<UserScope>("a", "");
  auto b = std::make_unique<UserScope>("b", "");
  a.reset();
  EXPECT_EQ(ScopeStack::Current().Path(), "b");
  { UserScope c("c", ""); }
  b.reset();
  { UserScope d("d", ""); }
  Shutdown();

  EXPECT_EQ(ScopeRows(Records("scope")), (std::vector<ScopeRow>{
                                             {"scope_begin", "a", "a", "0"},
                                             {"scope_begin", "b", "a|b", "1"},
                                             {"scope_end", "a", "a", "0"},
                                             {"scope_begin", "c", "b|c", "1"},
                                             {"scope_end", "c", "b|c", "1"},
                                             {"scope_end", "b", "a|b", "1"},
                                             {"scope_begin", "d", "d", "0"},
                                             {"scope_end", "d", "d", "0"},
                                         }));
}

// Ended on another thread, a scope leaves the stack of the thread that began
// it (at that thread's next scope), and the ending thread's own scopes stay.
TEST_F(SessionTest, AScopeEndedOnAnotherThreadLeavesTheStackItJoined) {
  ASSERT_TRUE(Init(Options()));
  auto outer = std::make_unique<UserScope>("outer", "");
  std::thread other([&] {
    UserScope local("local", "");
    outer.reset();
    EXPECT_EQ(ScopeStack::Current().Path(), "local");
  });
  other.join();
  { UserScope inner("inner", ""); }
  EXPECT_EQ(ScopeStack::Current().Depth(), 0u);
  // The beginning thread may be gone by the time its scope ends.
  std::unique_ptr<UserScope> orphan;
  std::thread([&] { orphan = std::make_unique<UserScope>("orphan", ""); }).join();
  orphan.reset();
  Shutdown();

  EXPECT_EQ(ScopeRows(Records("scope")), (std::vector<ScopeRow>{
                                             {"scope_begin", "outer", "outer", "0"},
                                             {"scope_begin", "local", "local", "0"},
                                             {"scope_end", "outer", "outer", "0"},
                                             {"scope_end", "local", "local", "0"},
                                             {"scope_begin", "inner", "inner", "0"},
                                             {"scope_end", "inner", "inner", "0"},
                                             {"scope_begin", "orphan", "orphan", "0"},
                                             {"scope_end", "orphan", "orphan", "0"},
                                         }));
}

TEST_F(SessionTest, AScopeThatOutlivesItsSessionLeavesTheStack) {
  ASSERT_TRUE(Init(Options()));
  auto outliving = std::make_unique<UserScope>("outliving", "");
  Shutdown();
  outliving.reset();  // no session to write to, but the name must go
  EXPECT_EQ(ScopeStack::Current().Depth(), 0u);
  ASSERT_TRUE(Init(Options()));
  { UserScope next("next", ""); }
  Shutdown();

  std::vector<std::string> paths;
  for (const JsonValue& record : Records("scope")) {
    if (record.Text("type") == "scope_begin" || record.Text("type") == "scope_end") {
      paths.push_back(record.Text("type") + ":" + record.Text("user_scope"));
    }
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"scope_begin:outliving", "scope_begin:next", "scope_end:next"}));
}

TEST_F(SessionTest, WithABackendTheSamplerFollowsTheSystemPeriods) {
  InitOptions options = Options();
  options.sampling_auto_start = true;
  options.system_sample_rate_ms = 2;
  ASSERT_TRUE(Init(options, &SelectTestBackend));
  WaitForBackendCalls(4);
  SystemStart("second");
  const int calls = Backend()->calls.load();
  WaitForBackendCalls(calls + 3);
  SystemStop("stop-name");
  { UserScope scope("s", ""); }
  Shutdown();

  const auto system = Records("system");
  // The period records in order; samples of the first name may still land
  // after "second" begins (its record is written before the old worker is
  // stopped), but never after a sample of the new name, and none follows a stop.
  std::vector<std::string> periods;
  std::vector<std::string> samples;
  for (const JsonValue& record : system) {
    const std::string type = record.Text("type");
    const bool has_devices = type != "shutdown" && type != "session_summary";
    EXPECT_EQ(Member(record, "devices").items.size(), has_devices ? 1u : 0u);
    if (type != "system_sample") {
      periods.push_back(type + ":" + record.Text("name"));
      continue;
    }
    EXPECT_TRUE(periods.back() == "system_start:sampling_start" || periods.back() == "system_start:second")
        << periods.back();
    if (record.Text("name") == "second") {
      EXPECT_EQ(periods.back(), "system_start:second");
    }
    if (samples.empty() || samples.back() != record.Text("name")) samples.push_back(record.Text("name"));
  }
  EXPECT_EQ(periods, (std::vector<std::string>{"init:<missing>", "system_start:sampling_start", "system_start:second",
                                               "system_stop:stop-name", "system_stop:sampling_end",
                                               "session_summary:<missing>", "shutdown:<missing>"}));
  EXPECT_EQ(samples, (std::vector<std::string>{"app", "second"}));
  for (const JsonValue& record : Records("scope")) {
    if (record.Text("type") != "shutdown") {
      EXPECT_EQ(Member(record, "devices").items.size(), 1u);
    }
  }
}

TEST_F(SessionTest, ConcurrentScopesWhileTheSamplerWrites) {
  InitOptions options = Options();
  options.sampling_auto_start = true;
  options.system_sample_rate_ms = 1;
  ASSERT_TRUE(Init(options, &SelectTestBackend));
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string name = "t" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        UserScope outer(name, "outer");
        UserScope inner(name + "-in", "inner\n\"quoted\"");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Shutdown();

  std::map<std::string, int> per_path;
  for (const JsonValue& record : Records("scope")) {
    const std::string type = record.Text("type");
    if (type == "scope_begin" || type == "scope_end") ++per_path[type + ":" + record.Text("user_scope")];
  }
  for (int t = 0; t < kThreads; ++t) {
    const std::string name = "t" + std::to_string(t);
    EXPECT_EQ(per_path["scope_begin:" + name], kRounds);
    EXPECT_EQ(per_path["scope_end:" + name + "|" + name + "-in"], kRounds);
  }
  EXPECT_EQ(per_path.size(), 4u * kThreads);
  EXPECT_GT(Records("system").size(), 4u);
}

// A process that ends after Init without Shutdown: the exit handling ends the
// sampler thread and closes the files; it neither aborts nor hangs, and writes
// no shutdown record.
TEST_F(SessionTest, ProcessEndingWithoutShutdownExitsCleanly) {
  // The child re-runs this binary (no fork of a process with threads); it
  // writes into this fixture's directory, which it inherits through its
  // environment (its own run of this body does not overwrite the value).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (std::getenv("KOVRA_EXIT_TEST_DIR") == nullptr) testing::SetEnvironment("KOVRA_EXIT_TEST_DIR", dir_.path());
  EXPECT_EXIT(
      {
        InitOptions options = Options();
        options.log_path = std::string(std::getenv("KOVRA_EXIT_TEST_DIR")) + "/run";
        options.sampling_auto_start = true;
        options.system_sample_rate_ms = 1;
        Init(options, &SelectTestBackend);
        WaitForBackendCalls(3);
        static UserScope* left_open = new UserScope("left-open", "");  // never ended
        (void)left_open;
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  testing::UnsetEnvironment("KOVRA_EXIT_TEST_DIR");

  const auto scope = Records("scope");
  ASSERT_EQ(Types(scope), (std::vector<std::string>{"init", "scope_begin"}));
  const auto system = Records("system");
  ASSERT_GE(system.size(), 3u);
  EXPECT_EQ(system.back().Text("type"), "system_sample");
}

}  // namespace
}  // namespace kovra
