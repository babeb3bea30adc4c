#include "profiling/call_stack.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kovra {
namespace {

struct CleanCase {
  const char* raw;
  const char* cleaned;
};

class CleanCallStackTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanCallStackTest, Cleans) {
  EXPECT_EQ(CleanCallStack(GetParam().raw), GetParam().cleaned) << "raw: " << GetParam().raw;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CleanCallStackTest,
    ::testing::Values(
        CleanCase{"", "global"},
        CleanCase{"mainCRTStartup|main|run|__device_stub__k(float*)|cudaLaunchKernel", "main|run"},
        CleanCase{"__device_stub__k|main", "global"},
        CleanCase{"invoke_main|__scrt_common_main_seh|__scrt_common_main|main", "main"},
        CleanCase{"invoke_main2|main", "invoke_main2|main"},
        CleanCase{"main|std::_Function_handler<x>|std::invoke<f>|std::__invoke_impl|app::f", "main|app::f"},
        CleanCase{"main|app::std::_x", "main|app::std::_x"},
        CleanCase{"main|kovra::monitor::Dispatch|app::kovra::monitor::g", "main|app::kovra::monitor::g"},
        CleanCase{"main|app::run()::{lambda()#1}::operator()|x<lambda_1>::f", "main|app::run()::{lambda()#1}::operator()|lambda"},
        CleanCase{"main|loader|screwdriverTool|after", "main|loader"},
        CleanCase{"main|cuptiActivityFlushAll|after", "main"},
        CleanCase{"main|Cupti|x", "main|Cupti|x"},
        CleanCase{"main|libcudart::__cudaLaunchKernel|y", "main"},
        CleanCase{"main|__cudaGetProcAddress", "main"},
        CleanCase{"main|std::_Func|kovra::monitor::x", "main"},
        // The binding layer's templates go; program functions that take its types stay.
        CleanCase{"main|pybind11::cpp_function::initialize<F>::{lambda(pybind11::detail::function_call&)#3}::_FUN("
                  "pybind11::detail::function_call&)|app::run()",
                  "main|app::run()"},
        CleanCase{"main|void pybind11::detail::argument_loader<int>::call<void>(F&) &&|app::launch(pybind11::object)",
                  "main|app::launch(pybind11::object)"},
        CleanCase{"main|pybind11_init_app(pybind11::module_&)::{lambda(int)#1}::operator()(int) const",
                  "main|pybind11_init_app(pybind11::module_&)::{lambda(int)#1}::operator()(int) const"}));

TEST(StackHashTest, IsFnv1a) {
  EXPECT_EQ(StackHash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(StackHash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(StackHash("foobar"), 0x85944171f73967e8ULL);
}

TEST(CallStackRegistryTest, InternsOnceAndLooksUp) {
  CallStackRegistry registry;
  const std::uint64_t h = registry.Intern("main|run");
  EXPECT_EQ(h, StackHash("main|run"));
  EXPECT_EQ(registry.Intern("main|run"), h);
  EXPECT_EQ(registry.Size(), 1u);
  EXPECT_EQ(registry.Lookup(h), "main|run");
  EXPECT_EQ(registry.Lookup(h + 1), "unknown");
}

// The frames of a stack, outermost first.
std::vector<std::string> Frames(const std::string& raw) {
  std::vector<std::string> frames;
  std::size_t at = 0;
  for (std::size_t bar = raw.find('|'); bar != std::string::npos; bar = raw.find('|', at)) {
    frames.push_back(raw.substr(at, bar - at));
    at = bar + 1;
  }
  frames.push_back(raw.substr(at));
  return frames;
}

// Whether `frame` names the function `name` of this file. Symbol interfaces
// differ in what they add around a name: the ELF tables give the namespaces
// and the parameter list, Windows' debug-help interface (as Wine has it) no
// parameters, no anonymous namespace and at times no namespace at all.
bool NamesFunction(std::string_view frame, std::string_view name) {
  const std::size_t at = frame.find(name);
  if (at == std::string_view::npos || (at > 0 && frame[at - 1] != ':')) return false;
  const std::size_t end = at + name.size();
  return end == frame.size() || frame[end] == '(' || frame[end] == '[';  // [abi:...], [clone ...]
}

// Index of the first frame naming `name`, or the frame count when none does.
std::size_t FrameOf(const std::vector<std::string>& frames, std::string_view name) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (NamesFunction(frames[i], name)) return i;
  }
  return frames.size();
}

// Local functions: not exported, so only the executable's own symbol table
// names them.
// The skip counts reach the functions below through this, so an optimising
// build cannot specialise them on a constant argument and name the copy
// "... [clone .constprop.0]".
[[gnu::noinline]] int Opaque(int value) {
  volatile int kept = value;
  return kept;
}

[[gnu::noinline]] std::string CaptureInLocalFunction(int skip) {
  std::string s = GetCallStack(skip);
  asm volatile("" ::: "memory");  // keep the call out of tail position
  return s;
}

[[gnu::noinline]] std::string OuterLocalFunction(int skip) {
  std::string s = CaptureInLocalFunction(skip);
  asm volatile("" ::: "memory");
  return s;
}

TEST(GetCallStackTest, NamesLocalFunctionsOutermostFirst) {
  const std::string raw = OuterLocalFunction(Opaque(1));
  const std::vector<std::string> frames = Frames(raw);
  const std::size_t outer = FrameOf(frames, "OuterLocalFunction");
  const std::size_t inner = FrameOf(frames, "CaptureInLocalFunction");
  ASSERT_LT(outer, frames.size()) << raw;
  EXPECT_EQ(inner, outer + 1) << raw;
  EXPECT_EQ(inner, frames.size() - 1) << raw;
  EXPECT_EQ(raw.find("GetCallStack"), std::string::npos) << raw;
  EXPECT_NE(raw.find("main"), std::string::npos) << raw;
  EXPECT_FALSE(raw.starts_with("|")) << raw;
  EXPECT_EQ(raw.find("||"), std::string::npos) << raw;
}

TEST(GetCallStackTest, SkipCountDropsInnermostFrames) {
  // Skip 2 leaves out GetCallStack and the function that called it.
  const std::string raw = OuterLocalFunction(Opaque(2));
  EXPECT_EQ(raw.find("CaptureInLocalFunction"), std::string::npos) << raw;
  EXPECT_TRUE(NamesFunction(Frames(raw).back(), "OuterLocalFunction")) << raw;
}

[[gnu::noinline]] std::string Recurse(int depth) {
  std::string s = depth == 0 ? GetCallStack(1) : Recurse(depth - 1);
  asm volatile("" ::: "memory");
  return s;
}

TEST(GetCallStackTest, DeepStackKeepsInnermostFrames) {
  const std::string raw = Recurse(100);
  EXPECT_EQ(raw.find("main"), std::string::npos) << "outer frames beyond the limit must be cut";
  std::size_t frames = 1;
  for (char c : raw) frames += c == '|' ? 1 : 0;
  EXPECT_EQ(frames, kMaxStackFrames - 1);  // GetCallStack itself is left out
}

TEST(GetCallStackTest, RepeatedCallSiteIsSymbolisedOnce) {
  // One call site in a loop: after the first pass every address is known.
  std::vector<std::string> stacks;
  std::vector<std::size_t> symbolised;
  for (int i = 0; i < 4; ++i) {
    stacks.push_back(OuterLocalFunction(Opaque(1)));
    symbolised.push_back(SymbolisedAddressCount());
  }
  for (std::size_t i = 1; i < stacks.size(); ++i) {
    EXPECT_EQ(stacks[i], stacks[0]);
    EXPECT_EQ(symbolised[i], symbolised[0]);
  }
}

[[gnu::noinline]] std::string RawTwoUp() {
  std::string s = GetCallStack(2);
  asm volatile("" ::: "memory");
  return s;
}

[[gnu::noinline]] std::uint64_t HashTwoUp() {
  const std::uint64_t h = CaptureStackHash(2);
  asm volatile("" ::: "memory");
  return h;
}

[[gnu::noinline]] void CompareCaptures(std::string& raw, std::uint64_t& first, std::uint64_t& second) {
  raw = RawTwoUp();
  first = HashTwoUp();
  second = HashTwoUp();
  asm volatile("" ::: "memory");
}

TEST(CaptureStackHashTest, EqualsCleanedAndInternedStack) {
  std::string raw;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  CompareCaptures(raw, first, second);
  // The innermost frame left is the common caller (possibly a compiler clone,
  // "CompareCaptures(...) [clone ...]").
  const std::string innermost = Frames(raw).back();
  ASSERT_TRUE(NamesFunction(innermost.substr(0, innermost.find(" [clone")), "CompareCaptures")) << raw;
  const std::string cleaned = CleanCallStack(raw);
  EXPECT_EQ(first, StackHash(cleaned));
  EXPECT_EQ(second, first);
  EXPECT_EQ(CallStackRegistry::Instance().Lookup(first), cleaned);
}

TEST(GetCallStackTest, ConcurrentCapturesAgree) {

  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] {
      for (int i = 0; i < 50; ++i) results[t] = OuterLocalFunction(Opaque(2));
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) {
    EXPECT_TRUE(NamesFunction(Frames(r).back(), "OuterLocalFunction")) << r;
    // Thread start frames are not part of the program's stack.
    EXPECT_EQ(r.find("start_thread"), std::string::npos) << r;
    EXPECT_EQ(r.find("clone"), std::string::npos) << r;
  }
}

}  // namespace
}  // namespace kovra
