#include "runtime/user_scope.h"

#include <atomic>
#include <utility>

#include "logging/logger.h"
#include "logging/losses.h"
#include "monitor/monitor.h"
#include "monitor/scope_stack.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "runtime/wall_clock.h"

namespace kovra {
namespace {

// Never reset, so scope ids are unique for the life of the process.
constinit std::atomic<std::uint64_t> g_next_scope_id{1};

ScopeEvent MakeScopeEvent(Runtime& runtime, std::uint64_t scope_id, std::uint32_t pid, const std::string& name,
                          const std::string& tag, std::int64_t ts_ns, const std::string& path, std::int32_t depth) {
  ScopeEvent event;
  event.scope_id = scope_id;
  event.pid = pid;
  event.app = runtime.AppName();
  event.session_id = runtime.SessionId();
  event.name = name;
  event.tag = tag;
  event.ts_ns = ts_ns;
  event.user_scope = path;
  event.scope_depth = depth;
  event.host = runtime.SampleHost();
  event.devices = runtime.SampleDevices();
  return event;
}

}  // namespace

std::uint64_t TakeScopeId() noexcept { return g_next_scope_id.fetch_add(1, std::memory_order_relaxed); }

UserScope::UserScope(std::string name, std::string tag)
    : name_(std::move(name)),
      tag_(std::move(tag)),
      pid_(CurrentProcessId()),
      start_ns_(WallClockNs()),
      scope_id_(TakeScopeId()) {
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr || !runtime->GetLogger()) return;
  ScopeStack& stack = ScopeStack::Current();
  stack.Settle();
  // Path and depth are those before this scope joins the stack.
  path_ = stack.PathWith(name_);
  depth_ = static_cast<std::int32_t>(stack.Depth());
  ScopeEvent event = MakeScopeEvent(*runtime, scope_id_, pid_, name_, tag_, start_ns_, path_, depth_);
  stack_ = stack.Inbox();
  stack.Push(name_, scope_id_);
  pushed_ = true;
  runtime->GetLogger()->LogScopeBegin(event);
  monitor::NotifyScopeStart(name_);
}

UserScope::~UserScope() {
  try {
    End();
  } catch (...) {
    // Ending a scope must not throw; a record that cannot be built is lost.
    CountLoss(LossSource::kWrite);
  }
}

void UserScope::End() {
  // The entry leaves the stack whatever became of the session: a scope that
  // outlives its session must not stay in the path of every later launch.
  // Only this scope's own entry goes; ranges opened above it stay open.
  ScopeStack& stack = ScopeStack::Current();
  stack.Settle();
  if (pushed_) LeaveScopeStack(stack_, scope_id_);
  Runtime* runtime = CurrentRuntime();
  if (runtime == nullptr || !runtime->GetLogger()) return;
  const std::int64_t end_ns = WallClockNs();
  if (!pushed_) {
    // Begun before the session: no begin record to repeat, so the end sits
    // where it ends, on the scopes open there.
    path_ = stack.PathWith(name_);
    depth_ = static_cast<std::int32_t>(stack.Depth());
  }
  ScopeEvent event = MakeScopeEvent(*runtime, scope_id_, pid_, name_, tag_, end_ns, path_, depth_);
  runtime->GetLogger()->LogScopeEnd(event);
  monitor::NotifyScopeStop(name_);
}

}  // namespace kovra
