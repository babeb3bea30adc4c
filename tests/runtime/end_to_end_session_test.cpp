// One whole recording session on the simulated GPU, read back from the three
// files line by line: init, nested scopes, kernels, a copy and a set with
// host stacks, a system period, shutdown. The base path runs through folders
// with non-ASCII names joined by the OS's own separator (backslashes on
// Windows), which the recorder must create and keep in the init record.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kovra_sim/control.h"
#include "logging/json_check.h"
#include "logging/temp_dir.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "runtime/user_scope.h"

namespace kovra {
namespace {

using testing::JsonReader;
using testing::JsonValue;
using testing::Member;
using testing::TempDir;

namespace fs = std::filesystem;

struct Channel {
  std::vector<JsonValue> records;
  std::vector<std::string> types;
};

// Every line of a channel file must be one JSON object with "type" first,
// followed by a line feed alone: no carriage return anywhere, no empty line,
// nothing after the last line feed.
Channel ReadChannel(const std::string& path) {
  Channel channel;
  // Opened by its UTF-8 name through std::filesystem: a narrow name given to
  // the C runtime would be read in the ANSI code page on Windows.
  const fs::path file(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  std::string text(static_cast<std::size_t>(fs::file_size(file, ec)), '\0');
  if (ec) text.clear();
  std::ifstream in(file, std::ios::binary);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  EXPECT_FALSE(text.empty()) << path;
  EXPECT_EQ(text.find('\r'), std::string::npos) << path;
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\n') << path;
  }
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    auto record = JsonReader::Parse(line);
    EXPECT_TRUE(record.has_value()) << "not one JSON object: " << line;
    if (!record) continue;
    EXPECT_EQ(record->kind, JsonValue::Kind::kObject) << line;
    EXPECT_FALSE(record->members.empty()) << line;
    if (record->members.empty()) continue;
    EXPECT_EQ(record->members.front().key, "type") << line;
    channel.types.push_back(record->Text("type"));
    channel.records.push_back(std::move(*record));
  }
  return channel;
}

std::vector<const JsonValue*> OfType(const Channel& channel, const std::string& type) {
  std::vector<const JsonValue*> found;
  for (const JsonValue& record : channel.records) {
    if (record.Text("type") == type) found.push_back(&record);
  }
  return found;
}

TEST(EndToEndSessionTest, WholeSessionReadBackLineByLine) {
  sim::Reset();
  TempDir dir;
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  // "résultats" and "日本" in UTF-8, as Python hands them over.
  const std::string folder = dir.path() + sep + "r\xC3\xA9sultats" + sep + "\xE6\x97\xA5\xE6\x9C\xAC";
  const std::string base = folder + sep + "run";

  InitOptions options;
  options.app_name = "e2e";
  options.log_path = base;
  options.enable_profiling = false;
  options.enable_stack_trace = true;
  options.enable_kernel_details = true;
  options.sampling_auto_start = true;
  ASSERT_TRUE(Init(options));
  {
    UserScope train("train", "epoch=0");
    {
      UserScope step("step", "i=1");
      sim::LaunchDesc launch;
      launch.kernel = "gemm";
      ASSERT_EQ(sim::LaunchKernel(launch), 0);
      launch.api = sim::Api::kDriver;
      ASSERT_EQ(sim::LaunchKernel(launch), 0);
      sim::CopyDesc copy;
      copy.kind = sim::CopyKind::kHtoD;
      copy.bytes = 1 << 20;
      ASSERT_EQ(sim::Memcpy(copy), 0);
      sim::SetDesc set;
      set.bytes = 4096;
      ASSERT_EQ(sim::Memset(set), 0);
      ASSERT_EQ(sim::Synchronize(), 0);
    }
  }
  SystemStart("measure");
  SystemStop("measure");
  Shutdown();

  // The folders were created under the names given, read back as UTF-8.
  const std::u8string folder_utf8(folder.begin(), folder.end());
  ASSERT_TRUE(fs::is_directory(fs::path(folder_utf8)));
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(fs::path(folder_utf8))) {
    const std::u8string name = entry.path().filename().u8string();
    files.emplace_back(name.begin(), name.end());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"run.device.0.log", "run.scope.0.log", "run.system.0.log"}));

  const Channel device = ReadChannel(base + ".device.0.log");
  const Channel scope = ReadChannel(base + ".scope.0.log");
  const Channel system = ReadChannel(base + ".system.0.log");
  EXPECT_EQ(scope.types, (std::vector<std::string>{"init", "scope_begin", "scope_begin", "scope_end", "scope_end",
                                                  "shutdown"}));
  // The simulated GPU has telemetry, so shutdown ends the automatic period
  // with its "sampling_end" record.
  EXPECT_EQ(system.types, (std::vector<std::string>{"init", "system_start", "system_start", "system_stop",
                                                   "system_stop", "session_summary", "shutdown"}));
  ASSERT_FALSE(device.types.empty());
  EXPECT_EQ(device.types.front(), "init");
  EXPECT_EQ(device.types.back(), "shutdown");
  EXPECT_EQ(OfType(device, "kernel_event").size(), 2u);
  EXPECT_EQ(OfType(device, "memcpy_event").size(), 1u);
  EXPECT_EQ(OfType(device, "memset_event").size(), 1u);
  EXPECT_TRUE(OfType(device, "records_lost").empty());

  // One process, one session, the same head on every line of every file.
  const std::string pid = std::to_string(CurrentProcessId());
  const std::string session = device.records.front().Text("session_id");
  EXPECT_EQ(session.size(), 36u);
  for (const Channel* channel : {&device, &scope, &system}) {
    for (const JsonValue& record : channel->records) {
      const std::vector<std::string> keys = record.Keys();
      ASSERT_GE(keys.size(), 4u);
      EXPECT_EQ((std::vector<std::string>(keys.begin(), keys.begin() + 4)),
                (std::vector<std::string>{"type", "pid", "app", "session_id"}));
      EXPECT_EQ(record.Text("pid"), pid);
      EXPECT_EQ(record.Text("app"), "e2e");
      EXPECT_EQ(record.Text("session_id"), session);
      const std::string ts = record.Text("ts_ns");
      if (ts != "<missing>") {
        EXPECT_EQ(std::stoll(ts) % 100, 0) << "wall clock in whole 100 ns";
      }
    }
  }
  // The init record keeps the base path byte for byte, separators and
  // non-ASCII letters included.
  for (const Channel* channel : {&device, &scope, &system}) {
    EXPECT_EQ(channel->records.front().Text("log_path"), base);
  }

  // Device records: the inner scope's path and what ran in it, device times
  // in order, API times around them, a host stack that names frames of this
  // test.
  const std::pair<std::string, std::string> device_records[] = {
      {"kernel_event", "train|step|gemm"}, {"memcpy_event", "train|step|cudaMemcpy"},
      {"memset_event", "train|step|cudaMemset"}};
  for (const auto& [type, path] : device_records) {
    for (const JsonValue* record : OfType(device, type)) {
      EXPECT_EQ(record->Text("user_scope"), path) << type;
      EXPECT_EQ(record->Text("scope_depth"), "2") << type;
      EXPECT_LE(std::stoull(record->Text("start_ns")), std::stoull(record->Text("end_ns"))) << type;
      EXPECT_LE(std::stoull(record->Text("api_start_ns")), std::stoull(record->Text("api_exit_ns"))) << type;
      const std::string stack = record->Text("stack_trace");
      EXPECT_NE(stack.find("WholeSessionReadBackLineByLine"), std::string::npos) << type << ": " << stack;
    }
  }
  for (const JsonValue* kernel : OfType(device, "kernel_event")) {
    EXPECT_EQ(kernel->Text("name"), "gemm");
    EXPECT_EQ(kernel->Text("has_details"), "true");
  }
  EXPECT_EQ(OfType(device, "memcpy_event").front()->Text("bytes"), std::to_string(1 << 20));
  EXPECT_EQ(OfType(device, "memset_event").front()->Text("bytes"), "4096");

  const auto begins = OfType(scope, "scope_begin");
  ASSERT_EQ(begins.size(), 2u);
  EXPECT_EQ(begins[0]->Text("name"), "train");
  EXPECT_EQ(begins[0]->Text("tag"), "epoch=0");
  EXPECT_EQ(begins[1]->Text("user_scope"), "train|step");
  const auto starts = OfType(system, "system_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]->Text("name"), "sampling_start");
  EXPECT_EQ(starts[1]->Text("name"), "measure");
  // Host figures of the platform layer: some memory in use, never more than
  // the machine has.
  const JsonValue& host = Member(*starts[1], "host");
  EXPECT_GT(std::stoull(host.Text("ram_total_mib")), 0u);
  EXPECT_LE(std::stoull(host.Text("ram_used_mib")), std::stoull(host.Text("ram_total_mib")));
  sim::Reset();
}

}  // namespace
}  // namespace kovra
