#include "runtime/nvtx_capture.h"

// The declarations and types of NVTX without its implementation: this file
// is the tool NVTX calls, not a caller.
#define NVTX_NO_IMPL
#include <nvtx3/nvToolsExt.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logging/console.h"
#include "logging/logger.h"
#include "logging/losses.h"
#include "logging/utf8.h"
#include "monitor/monitor.h"
#include "monitor/scope_stack.h"
#include "platform/environment.h"
#include "platform/export.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "runtime/user_scope.h"
#include "runtime/wall_clock.h"
#include "platform/thread_object.h"

KOVRA_EXPORT_C int NVTX_API InitializeInjectionNvtx2(NvtxGetExportTableFunc_t get_export_table);

namespace kovra {
namespace {

// NVTX builds only for 64-bit processes read this one.
constexpr char kInjectionVariable[] = "NVTX_INJECTION64_PATH";

// What a domain or registered-string handle given to the program points at.
// Handles are never freed: the program may use one at any time, so both live
// for the process; there is one per distinct name.
struct Domain {
  std::string name;
};
struct RegisteredString {
  std::string text;
};

class HandleRegistry {
 public:
  Domain* FindOrAddDomain(std::string name) {
    std::lock_guard lock(mutex_);
    auto [it, added] = domain_index_.try_emplace(name, nullptr);
    if (added) it->second = &domains_.emplace_back(Domain{std::move(name)});
    return it->second;
  }
  RegisteredString* FindOrAddString(const Domain* domain, std::string text) {
    std::lock_guard lock(mutex_);
    auto [it, added] = string_index_.try_emplace({domain, text}, nullptr);
    if (added) it->second = &strings_.emplace_back(RegisteredString{std::move(text)});
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::deque<Domain> domains_;  // a deque keeps addresses stable as it grows
  std::deque<RegisteredString> strings_;
  std::map<std::string, Domain*, std::less<>> domain_index_;
  std::map<std::pair<const Domain*, std::string>, RegisteredString*> string_index_;
};

HandleRegistry& Handles() {
  // Never destroyed: NVTX may be called from threads still running at exit.
  static HandleRegistry* registry = new HandleRegistry;
  return *registry;
}

// --- capture state ------------------------------------------------------------

// The running capture's number, 0 when none runs. A range remembers the
// capture it began in, so one left open across a shutdown writes no end
// into a later session.
//
// Callbacks run on any thread, and Shutdown must not destroy the runtime
// while one of them writes through it. A lock that callbacks share and Stop
// takes alone would let a few busy threads starve Stop for ever (readers
// keep it held), so a callback instead announces itself in g_in_flight and
// then reads g_capture; Stop clears g_capture and waits for g_in_flight to
// drain. Both sides use sequentially consistent operations: a callback that
// read a running capture had announced itself before Stop's clear, so Stop
// sees it and waits; one that comes later reads 0 and leaves the runtime
// alone. A callback looks at g_capture once before announcing itself, so
// after the clear only the callbacks already past that look announce
// themselves again: without it, threads calling NVTX in a tight loop kept
// g_in_flight above zero between their overlapping announcements and Stop
// waited for seconds.
std::atomic<std::uint64_t> g_capture{0};
std::atomic<std::uint32_t> g_in_flight{0};
std::uint64_t g_last_capture = 0;
// Set when StartNvtxCapture wrote the injection variable, so Stop removes it
// again and later child processes are not pointed at us.
bool g_set_variable = false;
// NVTX copies that attached to us, for the console.
std::atomic<std::uint32_t> g_attached{0};

// A callback's stay in the running capture: the capture it saw (0: none, and
// then it must not touch the runtime).
class CaptureVisit {
 public:
  CaptureVisit() noexcept {
    if (g_capture.load() == 0) {
      left_ = true;
      return;
    }
    g_in_flight.fetch_add(1);
    capture_ = g_capture.load();
    if (capture_ == 0) Leave();
  }
  ~CaptureVisit() { Leave(); }
  CaptureVisit(const CaptureVisit&) = delete;
  CaptureVisit& operator=(const CaptureVisit&) = delete;
  std::uint64_t Capture() const noexcept { return capture_; }

 private:
  void Leave() noexcept {
    if (!left_) g_in_flight.fetch_sub(1);
    left_ = true;
  }
  std::uint64_t capture_ = 0;
  bool left_ = false;
};

// One range as it began. scope_id is also the ScopeStack entry's id; capture
// is 0 for a range that began outside a capture, which records nothing and
// touches no stack.
struct OpenRange {
  std::uint64_t scope_id = 0;
  std::uint64_t capture = 0;
  std::uint32_t pid = 0;
  std::string name;
  std::string tag;
  // Path and depth at the begin; the end record repeats them, which is what a
  // nested range's end has anyway, and stays right for ranges that end out
  // of order or on another thread.
  std::string path;
  std::int32_t depth = 0;
};

// The push/pop ranges of one thread, per domain. Only the owning thread
// touches them.
class ThreadRanges {
 public:
  std::vector<OpenRange>& PushedIn(const Domain* domain) {
    for (auto& [key, stack] : pushed_) {
      if (key == domain) return stack;
    }
    return pushed_.emplace_back(domain, std::vector<OpenRange>{}).second;
  }

 private:
  // Few domains per thread in practice: a list beats a map.
  std::vector<std::pair<const Domain*, std::vector<OpenRange>>> pushed_;
};

ThreadRanges& CurrentThreadRanges() {
  return ThreadObject<ThreadRanges>();
}

// Start/end ranges in flight, by the id NVTX handed the program, with the
// stack their entry joined: they may end on another thread, which must leave
// the entry to its owner (ScopeStack's inbox).
struct StartedRange {
  OpenRange range;
  std::weak_ptr<ScopeInbox> owner;
};
class StartedRanges {
 public:
  void Add(OpenRange range, std::weak_ptr<ScopeInbox> owner) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = range.scope_id;
    ranges_.emplace(id, StartedRange{std::move(range), std::move(owner)});
  }
  std::optional<StartedRange> Take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = ranges_.find(id);
    if (it == ranges_.end()) return std::nullopt;
    StartedRange taken = std::move(it->second);
    ranges_.erase(it);
    return taken;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, StartedRange> ranges_;
};
StartedRanges& Started() {
  static auto* started = new StartedRanges;
  return *started;
}

ScopeEvent MakeEvent(Runtime& runtime, const OpenRange& range, std::int64_t ts_ns) {
  ScopeEvent event;
  event.scope_id = range.scope_id;
  event.pid = range.pid;
  event.app = runtime.AppName();
  event.session_id = runtime.SessionId();
  event.name = range.name;
  event.tag = range.tag;
  event.ts_ns = ts_ns;
  event.user_scope = range.path;
  event.scope_depth = range.depth;
  event.host = runtime.SampleHost();
  event.devices = runtime.SampleDevices();
  return event;
}

// Takes a scope id whether or not a capture runs, as a Scope does.
OpenRange BeginRange(const Domain* domain, std::string name) {
  OpenRange range;
  range.scope_id = TakeScopeId();
  const CaptureVisit visit;
  if (visit.Capture() == 0) return range;
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr || !runtime->GetLogger()) return range;
  range.capture = visit.Capture();
  range.pid = CurrentProcessId();
  range.name = std::move(name);
  if (domain != nullptr) range.tag = domain->name;
  ScopeStack& stack = ScopeStack::Current();
  range.path = stack.PathWith(range.name);
  range.depth = static_cast<std::int32_t>(stack.Depth());
  const ScopeEvent event = MakeEvent(*runtime, range, WallClockNs());
  stack.Push(range.name, range.scope_id);
  runtime->GetLogger()->LogScopeBegin(event);
  monitor::NotifyScopeStart(range.name);
  return range;
}

// The range's entry has left its stack (or is posted to leave it).
void EndRange(const OpenRange& range) {
  if (range.capture == 0) return;
  const CaptureVisit visit;
  if (visit.Capture() != range.capture) return;
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr || !runtime->GetLogger()) return;
  const ScopeEvent event = MakeEvent(*runtime, range, WallClockNs());
  runtime->GetLogger()->LogScopeEnd(event);
  monitor::NotifyScopeStop(range.name);
}

// --- messages -------------------------------------------------------------------

std::string Ascii(const char* text) { return text == nullptr ? std::string() : std::string(text); }

std::string MessageOf(const nvtxEventAttributes_t* attributes) {
  constexpr std::size_t kMessageEnd = offsetof(nvtxEventAttributes_t, message) + sizeof(nvtxMessageValue_t);
  if (attributes == nullptr || attributes->size < kMessageEnd) return {};
  switch (attributes->messageType) {
    case NVTX_MESSAGE_TYPE_ASCII:
      return Ascii(attributes->message.ascii);
    case NVTX_MESSAGE_TYPE_UNICODE:
      return WideToUtf8(attributes->message.unicode);
    case NVTX_MESSAGE_TYPE_REGISTERED: {
      const auto* registered = reinterpret_cast<const RegisteredString*>(attributes->message.registered);
      return registered == nullptr ? std::string() : registered->text;
    }
    default:
      return {};
  }
}

const Domain* DomainOf(nvtxDomainHandle_t handle) { return reinterpret_cast<const Domain*>(handle); }

// --- the callbacks NVTX calls ---------------------------------------------------
//
// They are called from C: nothing may escape them. A range whose record
// cannot be built for want of memory is dropped.

int PushIn(const Domain* domain, std::string name) noexcept {
  try {
    ScopeStack::Current().Settle();
    std::vector<OpenRange>& stack = CurrentThreadRanges().PushedIn(domain);
    stack.push_back(BeginRange(domain, std::move(name)));
    return static_cast<int>(stack.size() - 1);
  } catch (...) {
    CountLoss(LossSource::kWrite);  // the range's scope_begin could not be built
    return -1;
  }
}

int PopIn(const Domain* domain) noexcept {
  try {
    ScopeStack& scopes = ScopeStack::Current();
    scopes.Settle();
    std::vector<OpenRange>& stack = CurrentThreadRanges().PushedIn(domain);
    // More pops than pushes: NVTX's own answer for a pop with nothing open.
    if (stack.empty()) return -1;
    const OpenRange range = std::move(stack.back());
    stack.pop_back();
    // A pop ends the thread's latest push of the domain, and only its entry:
    // scopes opened above it stay open.
    if (range.capture != 0) scopes.Remove(range.scope_id);
    EndRange(range);
    return static_cast<int>(stack.size());
  } catch (...) {
    CountLoss(LossSource::kWrite);  // the range's scope_end could not be built
    return -1;
  }
}

nvtxRangeId_t StartIn(const Domain* domain, std::string name) noexcept {
  try {
    ScopeStack& scopes = ScopeStack::Current();
    scopes.Settle();
    OpenRange range = BeginRange(domain, std::move(name));
    const nvtxRangeId_t id = range.scope_id;
    // A range begun outside a capture is not kept: its end finds nothing.
    if (range.capture != 0) Started().Add(std::move(range), scopes.Inbox());
    return id;
  } catch (...) {
    CountLoss(LossSource::kWrite);  // the range's scope_begin could not be built
    return 0;
  }
}

void EndId(nvtxRangeId_t id) noexcept {
  try {
    ScopeStack::Current().Settle();
    std::optional<StartedRange> started = Started().Take(id);
    if (!started) return;  // unknown, ended twice, or begun outside a capture
    LeaveScopeStack(started->owner, started->range.scope_id);
    EndRange(started->range);
  } catch (...) {
    CountLoss(LossSource::kWrite);  // the range's scope_end could not be built
  }
}

int NVTX_API RangePushA(const char* message) { return PushIn(nullptr, Ascii(message)); }
int NVTX_API RangePushW(const wchar_t* message) { return PushIn(nullptr, WideToUtf8(message)); }
int NVTX_API RangePushEx(const nvtxEventAttributes_t* attributes) {
  return PushIn(nullptr, MessageOf(attributes));
}
int NVTX_API RangePop() { return PopIn(nullptr); }
nvtxRangeId_t NVTX_API RangeStartA(const char* message) { return StartIn(nullptr, Ascii(message)); }
nvtxRangeId_t NVTX_API RangeStartW(const wchar_t* message) { return StartIn(nullptr, WideToUtf8(message)); }
nvtxRangeId_t NVTX_API RangeStartEx(const nvtxEventAttributes_t* attributes) {
  return StartIn(nullptr, MessageOf(attributes));
}
void NVTX_API RangeEnd(nvtxRangeId_t id) { EndId(id); }

int NVTX_API DomainRangePushEx(nvtxDomainHandle_t domain, const nvtxEventAttributes_t* attributes) {
  return PushIn(DomainOf(domain), MessageOf(attributes));
}
int NVTX_API DomainRangePop(nvtxDomainHandle_t domain) { return PopIn(DomainOf(domain)); }
nvtxRangeId_t NVTX_API DomainRangeStartEx(nvtxDomainHandle_t domain, const nvtxEventAttributes_t* attributes) {
  return StartIn(DomainOf(domain), MessageOf(attributes));
}
void NVTX_API DomainRangeEnd(nvtxDomainHandle_t /*domain*/, nvtxRangeId_t id) { EndId(id); }

nvtxDomainHandle_t CreateDomain(std::string name) noexcept {
  try {
    return reinterpret_cast<nvtxDomainHandle_t>(Handles().FindOrAddDomain(std::move(name)));
  } catch (...) {
    return nullptr;
  }
}
nvtxDomainHandle_t NVTX_API DomainCreateA(const char* name) { return CreateDomain(Ascii(name)); }
nvtxDomainHandle_t NVTX_API DomainCreateW(const wchar_t* name) { return CreateDomain(WideToUtf8(name)); }
// Handles outlive their domain on purpose: ranges may still name it.
void NVTX_API DomainDestroy(nvtxDomainHandle_t /*domain*/) {}

nvtxStringHandle_t RegisterString(nvtxDomainHandle_t domain, std::string text) noexcept {
  try {
    return reinterpret_cast<nvtxStringHandle_t>(Handles().FindOrAddString(DomainOf(domain), std::move(text)));
  } catch (...) {
    return nullptr;
  }
}
nvtxStringHandle_t NVTX_API DomainRegisterStringA(nvtxDomainHandle_t domain, const char* text) {
  return RegisterString(domain, Ascii(text));
}
nvtxStringHandle_t NVTX_API DomainRegisterStringW(nvtxDomainHandle_t domain, const wchar_t* text) {
  return RegisterString(domain, WideToUtf8(text));
}

// Stores `function` in slot `id` of an NVTX function table when the NVTX copy
// has that slot.
template <typename Function>
void Attach(NvtxFunctionTable table, unsigned int size, unsigned int id, Function function) {
  if (id < size && table[id] != nullptr) *table[id] = reinterpret_cast<NvtxFunctionPointer>(function);
}

bool AttachTo(NvtxGetExportTableFunc_t get_export_table) {
  const auto* callbacks = static_cast<const NvtxExportTableCallbacks*>(get_export_table(NVTX_ETID_CALLBACKS));
  if (callbacks == nullptr || callbacks->struct_size < sizeof(NvtxExportTableCallbacks) ||
      callbacks->GetModuleFunctionTable == nullptr) {
    return false;
  }
  NvtxFunctionTable core = nullptr;
  unsigned int core_size = 0;
  NvtxFunctionTable core2 = nullptr;
  unsigned int core2_size = 0;
  if (callbacks->GetModuleFunctionTable(NVTX_CB_MODULE_CORE, &core, &core_size) == 0 || core == nullptr ||
      callbacks->GetModuleFunctionTable(NVTX_CB_MODULE_CORE2, &core2, &core2_size) == 0 || core2 == nullptr) {
    return false;
  }
  Attach(core, core_size, NVTX_CBID_CORE_RangeStartEx, &RangeStartEx);
  Attach(core, core_size, NVTX_CBID_CORE_RangeStartA, &RangeStartA);
  Attach(core, core_size, NVTX_CBID_CORE_RangeStartW, &RangeStartW);
  Attach(core, core_size, NVTX_CBID_CORE_RangeEnd, &RangeEnd);
  Attach(core, core_size, NVTX_CBID_CORE_RangePushEx, &RangePushEx);
  Attach(core, core_size, NVTX_CBID_CORE_RangePushA, &RangePushA);
  Attach(core, core_size, NVTX_CBID_CORE_RangePushW, &RangePushW);
  Attach(core, core_size, NVTX_CBID_CORE_RangePop, &RangePop);
  Attach(core2, core2_size, NVTX_CBID_CORE2_DomainRangeStartEx, &DomainRangeStartEx);
  Attach(core2, core2_size, NVTX_CBID_CORE2_DomainRangeEnd, &DomainRangeEnd);
  Attach(core2, core2_size, NVTX_CBID_CORE2_DomainRangePushEx, &DomainRangePushEx);
  Attach(core2, core2_size, NVTX_CBID_CORE2_DomainRangePop, &DomainRangePop);
  Attach(core2, core2_size, NVTX_CBID_CORE2_DomainRegisterStringA, &DomainRegisterStringA);
  Attach(core2, core2_size, NVTX_CBID_CORE2_DomainRegisterStringW, &DomainRegisterStringW);
  Attach(core2, core2_size, NVTX_CBID_CORE2_DomainCreateA, &DomainCreateA);
  Attach(core2, core2_size, NVTX_CBID_CORE2_DomainCreateW, &DomainCreateW);
  Attach(core2, core2_size, NVTX_CBID_CORE2_DomainDestroy, &DomainDestroy);

  const auto* version = static_cast<const NvtxExportTableVersionInfo*>(get_export_table(NVTX_ETID_VERSIONINFO));
  if (version != nullptr && version->struct_size >= sizeof(NvtxExportTableVersionInfo) &&
      version->SetInjectionNvtxVersion != nullptr) {
    version->SetInjectionNvtxVersion(NVTX_VERSION);
  }
  g_attached.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// A child forked while another thread was inside a callback would wait for
// that thread for ever: it starts with none in flight and no capture (the
// session was its parent's; an init of its own starts a capture anew). The
// variable the session set goes too: the child's shutdown will not remove
// it, and every program the child starts would load us as its NVTX tool.
void ForgetCaptureInForkedChild() {
  g_in_flight.store(0);  // callbacks of the parent's other threads never end here
  g_capture.store(0);
  if (g_set_variable) UnsetEnvironmentVariableInForkedChild(kInjectionVariable);
  g_set_variable = false;
}

}  // namespace

std::string WideToUtf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  const std::size_t length = std::wcslen(text);
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    if constexpr (sizeof(wchar_t) >= 4) {
      AppendUtf8(out, static_cast<char32_t>(text[i]));
    } else {
      const auto unit = static_cast<char32_t>(static_cast<std::uint16_t>(text[i]));
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length) {
        const auto low = static_cast<char32_t>(static_cast<std::uint16_t>(text[i + 1]));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      AppendUtf8(out, unit);  // a lone surrogate becomes U+FFFD there
    }
  }
  return out;
}

void StartNvtxCapture() {
  static std::once_flag fork_handler;
  std::call_once(fork_handler, [] { RunInForkedChild(&ForgetCaptureInForkedChild); });
  const std::string self = SharedLibraryPathOf(reinterpret_cast<const void*>(&InitializeInjectionNvtx2));
  const std::optional<std::string> current = EnvironmentVariable(kInjectionVariable);
  if (current) {
    if (*current != self) {
      LogError(kErrorPrefix, "NVTX capture: ", kInjectionVariable, " is already set to ", *current,
               "; NVTX ranges reach kovra only through a library that holds it");
    }
  } else if (self.empty()) {
    LogError(kErrorPrefix, "NVTX capture: kovra is not in a shared library NVTX can load; set ",
             kInjectionVariable, " to one that holds it");
  } else if (AssignEnvironmentVariable(kInjectionVariable, self)) {
    g_set_variable = true;
  } else {
    LogError(kErrorPrefix, "NVTX capture: cannot set ", kInjectionVariable);
  }
  g_capture.store(++g_last_capture);
  LogInfo(kInfoPrefix, "NVTX capture on; NVTX copies attached so far: ", g_attached.load(std::memory_order_relaxed));
}

void StopNvtxCapture() noexcept {
  g_capture.store(0);
  while (g_in_flight.load() != 0) std::this_thread::yield();
  if (g_set_variable) {
    UnsetEnvironmentVariable(kInjectionVariable);
    g_set_variable = false;
  }
}

}  // namespace kovra

// NVTX's entry point: called once by every NVTX copy of the process that
// finds this library through the injection variable, with that copy's
// export table. Non-zero tells NVTX we attached.
KOVRA_EXPORT_C int NVTX_API InitializeInjectionNvtx2(NvtxGetExportTableFunc_t get_export_table) {
  if (get_export_table == nullptr) return 0;
  try {
    return kovra::AttachTo(get_export_table) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
