// Every way the recorder can lose a record, made to happen in a session: the
// files must hold each kernel the program launched as a line, or count it in
// a records_lost line and the session summary, which must agree with the
// files. The table is in src/monitor/README.md ("Where a record can still be
// lost"); each of its rows names the case here that triggers it.
#include "monitor/loss_paths.h"

#include <gtest/gtest.h>

#include <cupti.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "kovra_sim/control.h"
#include "logging/losses.h"
#include "logging/temp_dir.h"
#include "monitor/event_ring.h"
#include "monitor/monitor.h"
#include "monitor/monitor_fixture.h"
#include "monitor/scope_sample_sink.h"
#include "runtime/runtime.h"
#include "runtime/user_scope.h"

// Allocation failure on demand, for the one loss no CUDA call can cause: no
// memory for a record's text once its ring slot is claimed. Armed only on the
// thread and for the span that asks for it.
namespace {
thread_local bool t_fail_allocations = false;
// Out of line, so the compiler does not pair a new it sees with this free.
[[gnu::noinline]] void ReleaseBlock(void* block) noexcept { std::free(block); }
}  // namespace

void* operator new(std::size_t size) {
  if (t_fail_allocations) throw std::bad_alloc();
  if (void* block = std::malloc(size > 0 ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { ReleaseBlock(block); }
void operator delete(void* block, std::size_t) noexcept { ReleaseBlock(block); }

namespace kovra::monitor::testing {

using ::kovra::testing::JsonReader;
using ::kovra::testing::JsonValue;
using ::kovra::testing::Member;

namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

InitOptions SessionOptions(const std::string& base) {
  InitOptions options;
  options.app_name = "losses";
  options.log_path = base;
  options.enable_profiling = false;
  options.enable_stack_trace = false;
  return options;
}

int Launch(int kernels) {
  sim::LaunchDesc launch;
  launch.kernel = "lossy";
  int launched = 0;
  for (int i = 0; i < kernels; ++i) launched += sim::LaunchKernel(launch) == 0 ? 1 : 0;
  sim::Synchronize();
  return launched;
}

// The records_lost lines of `source`, summed.
long long LostInLines(const Recording& files, const std::string& source) {
  long long total = 0;
  for (const JsonValue& r : files.device) {
    if (r.Text("type") == "records_lost" && r.Text("source") == source) total += Number(r, "count");
  }
  return total;
}

const JsonValue* Summary(const Recording& files) {
  for (const JsonValue& r : files.system) {
    if (r.Text("type") == "session_summary") return &r;
  }
  return nullptr;
}

// The one records_lost line of source subscribe.
const JsonValue* SubscribeLine(const Recording& files) {
  for (const JsonValue& r : files.device) {
    if (r.Text("type") == "records_lost" && r.Text("source") == "subscribe") return &r;
  }
  return nullptr;
}

std::vector<LossCase> Cases() {
  std::vector<LossCase> cases = {
      {
          "subscription_held_by_another_tool",
          [](SessionRun& run) {
            sim::SetOtherSubscriber("other-tool");
            ASSERT_TRUE(Init(SessionOptions(run.base)));
            {
              UserScope scope("work", "");
              run.launched = Launch(3);
            }
            Shutdown();
          },
          "subscribe",
          false,
          false,
          false,
          [](const SessionRun&, const Recording& files) {
            const JsonValue* line = SubscribeLine(files);
            ASSERT_NE(line, nullptr);
            EXPECT_EQ(line->Keys().back(), "reason");
            EXPECT_EQ(line->Text("reason"),
                      "CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED; CUPTI is held by other-tool");
            // The session goes on without GPU tracing: scopes and host figures.
            EXPECT_EQ(CountType(files.scope, "scope_begin"), 1);
            EXPECT_EQ(CountType(files.scope, "scope_end"), 1);
          },
      },
      {
          "activity_buffers_not_registered",
          [](SessionRun& run) {
            sim::InjectResult("cuptiActivityRegisterCallbacks", CUPTI_ERROR_UNKNOWN);
            ASSERT_TRUE(Init(SessionOptions(run.base)));
            run.launched = Launch(3);
            Shutdown();
          },
          "subscribe",
          false,
          false,
          false,
          [](const SessionRun& run, const Recording& files) {
            const JsonValue* line = SubscribeLine(files);
            ASSERT_NE(line, nullptr);
            EXPECT_EQ(line->Text("reason"), "CUPTI_ERROR_UNKNOWN: activity buffers not registered");
            // Nothing of the session is left subscribed: the program's next
            // CUDA call reaches no freed backend, and a second session in the
            // same process traces again.
            EXPECT_EQ(Launch(1), 1);
            const std::string second = run.base + "-again";
            ASSERT_TRUE(Init(SessionOptions(second)));
            const int launched = Launch(2);
            Shutdown();
            const Recording again = ReadRecording(second);
            EXPECT_EQ(CountType(again.device, "kernel_event"), launched);
            ASSERT_NE(Summary(again), nullptr);
            EXPECT_TRUE(Member(*Summary(again), "lost").members.empty());
          },
      },
      {
          // CUPTI fails to return the next record of a buffer: the rest is
          // counted (the retry from where the walk stopped can step over it).
          "buffer_walk_error",
          [](SessionRun& run) {
            ASSERT_TRUE(Init(SessionOptions(run.base)));
            sim::InjectResult("cuptiActivityGetNextRecord", CUPTI_ERROR_INVALID_KIND);
            run.launched = Launch(3);
            Shutdown();
          },
          "cupti_buffer",
          true,
          false,
          false,
          {},
      },
      {
          // CUPTI never delivers the records; the launches still wait for them
          // at shutdown, and expire there.
          "records_cupti_dropped_and_launches_pending_at_shutdown",
          [](SessionRun& run) {
            ASSERT_TRUE(Init(SessionOptions(run.base)));
            run.launched = Launch(2);
            sim::DropActivityRecords(3);
            run.launched += Launch(3);
            Shutdown();
          },
          "cupti",
          true,
          false,
          false,
          [](const SessionRun&, const Recording& files) { EXPECT_EQ(LostInLines(files, "cupti"), 3); },
      },
      {
          // A buffer CUPTI completes once the session's backend is gone: its
          // records are counted, and the summary, written later, has them.
          "buffer_completed_after_the_backend_is_gone",
          [](SessionRun& run) {
            ASSERT_TRUE(Init(SessionOptions(run.base)));
            run.launched = Launch(2);
            StopMonitor();
            ShutdownMonitor();
            ASSERT_EQ(cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), CUPTI_SUCCESS);
            run.launched += Launch(2);
            ASSERT_EQ(cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED), CUPTI_SUCCESS);
            cuptiActivityDisable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
            Shutdown();
          },
          "cupti_buffer",
          false,
          true,
          false,
          {},
      },
      {
          // No memory for a record's text once its ring slot is claimed: the
          // slot is still published, the record after it is written.
          "ring_slot_without_memory",
          [](SessionRun& run) {
            ASSERT_TRUE(Init(SessionOptions(run.base)));
            StopMonitor();  // only the records pushed here
            ActivityRecord record;
            record.kind = RecordKind::Memset;
            CopyText(record.name, "memset");
            record.reason_name.assign(200, 'r');  // longer than any small-string buffer
            t_fail_allocations = true;
            GlobalEventRing().Push(record);
            t_fail_allocations = false;
            record.reason_name.clear();
            GlobalEventRing().Push(record);
            Shutdown();
          },
          "ring",
          false,
          false,
          false,
          [](const SessionRun&, const Recording& files) {
            EXPECT_EQ(CountType(files.device, "memset_event"), 1);
            EXPECT_EQ(LostInLines(files, "ring"), 1);
          },
      },
      {
          // No memory for a PC sample's line in the batch: the sample is
          // counted, the one after it is written.
          "pc_sample_without_memory",
          [](SessionRun& run) {
            ASSERT_TRUE(Init(SessionOptions(run.base)));
            const std::string stall(200, 's');  // longer than any small-string buffer
            ProfileSample sample;
            sample.sample_count = 4;
            sample.reason_name = stall;
            sample.function_name = "kernel";
            ScopeSampleSink sink;
            t_fail_allocations = true;
            sink.Push(sample);
            t_fail_allocations = false;
            sink.Push(sample);
            sink.Flush();
            Shutdown();
          },
          "pc_sampling",
          false,
          false,
          false,
          [](const SessionRun&, const Recording& files) {
            EXPECT_EQ(CountType(files.scope, "profile_sample"), 1);
            EXPECT_EQ(LostInLines(files, "pc_sampling"), 1);
          },
      },
  };
  for (LossCase& c : FullDiskCases()) cases.push_back(std::move(c));
  return cases;
}

class LossPathTest : public ::testing::TestWithParam<LossCase> {
 protected:
  void SetUp() override {
    sim::Reset();
    DrainRing();
  }
  void TearDown() override {
    Shutdown();
    sim::Reset();
    DrainRing();
  }
  ::kovra::testing::TempDir dir_;
};

TEST_P(LossPathTest, EveryKernelIsALineOrCounted) {
  const LossCase& c = GetParam();
  SessionRun run;
  run.base = dir_ / "run";
  c.session(run);
  if (::testing::Test::HasFatalFailure()) return;
  const Recording files = ReadRecording(run.base);
  const JsonValue* summary = Summary(files);
  ASSERT_NE(summary, nullptr);
  const JsonValue& lost = Member(*summary, "lost");
  const JsonValue& written = Member(*summary, "written");
  const int kernel_lines = CountType(files.device, "kernel_event");

  // What the summary says was written is what the files hold.
  EXPECT_EQ(Number(written, "kernel_event"), kernel_lines);
  EXPECT_EQ(Number(written, "memset_event"), CountType(files.device, "memset_event"));
  // The loss lines and the summary agree; a loss learnt after the last loss
  // line is in the summary only.
  for (const auto& member : lost.members) {
    const long long in_lines = LostInLines(files, member.key);
    if (member.key == c.source && c.summary_only) {
      EXPECT_EQ(in_lines, 0) << member.key;
    } else if (member.key == "write") {
      EXPECT_LE(in_lines, Number(lost, member.key)) << member.key;
    } else {
      EXPECT_EQ(in_lines, Number(lost, member.key)) << member.key;
    }
  }
  // Every kernel launched is a line, or is counted.
  if (c.source == "subscribe") {
    EXPECT_EQ(kernel_lines, 0);
    EXPECT_EQ(lost.Text("subscribe"), "0");
  } else {
    EXPECT_GT(Number(lost, c.source), 0) << c.source << " counted nothing";
    if (c.at_least) {
      EXPECT_GE(kernel_lines + Number(lost, c.source), run.launched);
    } else if (c.source != "ring" && c.source != "pc_sampling") {  // those cases lose no kernel
      EXPECT_EQ(kernel_lines + Number(lost, c.source), run.launched);
    }
  }
  EXPECT_EQ(Number(lost, "pending"), c.pending_too ? Number(lost, c.source) : 0);
  if (c.check) c.check(run, files);
}

INSTANTIATE_TEST_SUITE_P(Losses, LossPathTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<LossCase>& param_info) { return param_info.param.name; });

}  // namespace

Recording ReadRecording(const std::string& base) {
  Recording files;
  const auto read = [&files](const std::string& path, std::vector<JsonValue>& out) {
    for (const std::string& line : ReadLines(path)) {
      if (auto record = JsonReader::Parse(line)) {
        out.push_back(std::move(*record));
      } else {
        ++files.unreadable_lines;
      }
    }
  };
  read(base + ".device.0.log", files.device);
  read(base + ".scope.0.log", files.scope);
  read(base + ".system.0.log", files.system);
  return files;
}

long long Number(const JsonValue& object, const std::string& key) {
  const std::string text = object.Text(key);
  return text == "<missing>" ? 0 : std::stoll(text);
}

int CountType(const std::vector<JsonValue>& lines, const std::string& type) {
  int n = 0;
  for (const JsonValue& r : lines) n += r.Text("type") == type ? 1 : 0;
  return n;
}

}  // namespace kovra::monitor::testing
