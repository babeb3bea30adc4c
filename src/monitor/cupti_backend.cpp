#include "monitor/cupti_backend.h"

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "logging/console.h"
#include "logging/losses.h"
#include "monitor/activity_buffers.h"
#include "monitor/clock_map.h"
#include "monitor/kernel_launch_handler.h"
#include "monitor/mem_transfer_handler.h"
#include "monitor/memory_handler.h"
#include "monitor/resource_handler.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "profiling/cupti_text.h"
#include "profiling/profiler.h"

namespace kovra::monitor {

namespace {

// Callbacks running in DispatchCallback right now, in the whole process.
// Shutdown waits for every count to drop to 0 after unsubscribing, so no
// callback still uses a backend that is about to be destroyed.
//
// Every CUDA call of the process passes the dispatcher twice, so the count
// must not cost an atomic addition (a locked instruction) each time: each
// thread counts in a slot of its own with plain stores, and the waiter first
// makes every thread's stores visible with a process-wide barrier, then reads
// every slot. A thread that finds no free slot, or a system without such a
// barrier, counts in the shared counter with atomic additions instead. A
// thread keeps its slot for the life of the process: giving it back when the
// thread ends would take a thread-local destructor, which the emulated
// thread-local storage of some toolchains runs after the thread's other
// thread-local variables are gone; so a process that starts more than 256
// threads making CUDA calls counts the later ones in the shared counter.
struct alignas(64) DispatchSlot {
  std::atomic<bool> owned{false};
  std::atomic<int> depth{0};  // written by its owner only
};
constexpr int kDispatchSlots = 256;
DispatchSlot g_dispatch_slots[kDispatchSlots];
std::atomic<int> g_dispatch_in_flight{0};  // the shared counter

// The calling thread's slot: kNoSlotYet before its first callback, kSharedCount
// when it counts in the shared counter.
constexpr int kNoSlotYet = -1;
constexpr int kSharedCount = -2;
thread_local int t_dispatch_slot = kNoSlotYet;

int TakeDispatchSlot() {
  int taken = kSharedCount;
  if (ProcessWideBarrierAvailable()) {
    for (int i = 0; i < kDispatchSlots; ++i) {
      bool owned = false;
      if (!g_dispatch_slots[i].owned.load(std::memory_order_relaxed) &&
          g_dispatch_slots[i].owned.compare_exchange_strong(owned, true, std::memory_order_acq_rel)) {
        taken = i;
        break;
      }
    }
  }
  t_dispatch_slot = taken;
  return taken;
}

void WaitForDispatchesToEnd() {
  // Without the barrier, a count raised just before might still sit in its
  // thread's store buffer; such a buffer drains within microseconds.
  if (!ProcessWideBarrier()) SleepUntilSteadyNs(SteadyNowNs() + 1'000'000);
  for (const DispatchSlot& slot : g_dispatch_slots) {
    while (slot.depth.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  while (g_dispatch_in_flight.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

// Why GPU tracing did not start, for the "reason" of the subscribe loss line:
// CUPTI's name of the result, what failed when it was not the subscription,
// and the tool that holds CUPTI when CUPTI named one.
std::string TracingFailureReason(CUptiResult result, std::string_view holder, std::string_view what) {
  std::string reason;
  const std::string_view name = CuptiResultText(result);
  if (name.empty()) {
    reason.append("CUPTI result ").append(std::to_string(static_cast<int>(result)));
  } else {
    reason.append(name);
  }
  if (!what.empty()) reason.append(": ").append(what);
  if (!holder.empty()) reason.append("; CUPTI is held by ").append(holder);
  return reason;
}

// The records lost with an entry given up before its activity record came:
// none for a graph launch's entry, which has served its records (or its graph
// had none), or for a call made into a capturing stream, which went into a
// graph and ran nothing.
std::uint64_t LostWithEntry(const LaunchMetadata& entry) {
  return entry.multi_record || entry.maybe_captured ? 0 : 1 + entry.extra_records;
}

}  // namespace

CuptiBackend::CuptiBackend()
    : handlers_(std::make_shared<const HandlerList>()),
      installed_handlers_{handlers_},
      current_handlers_(handlers_.get()) {}

CuptiBackend::~CuptiBackend() {
  // A backend whose subscription failed is still the active one; buffers that
  // an earlier session's registration delivers must not find it once gone.
  ClearActiveBackend(this);
}

void CuptiBackend::RegisterHandler(std::shared_ptr<ICuptiHandler> handler) {
  if (!handler) return;
  std::lock_guard lock(handlers_mutex_);
  auto list = std::make_shared<HandlerList>(*handlers_);
  list->push_back(std::move(handler));
  handlers_ = std::move(list);
  installed_handlers_.push_back(handlers_);
  current_handlers_.store(handlers_.get(), std::memory_order_release);
}

void CuptiBackend::FlushCompletedBuffers() { cuptiActivityFlushAll(0); }

std::size_t CuptiBackend::WalkCompletedBuffers() {
  completed_buffers_.TakeAll(walking_);
  if (walking_.empty()) return 0;
  const HandlerList& handlers = CurrentHandlers();
  for (const CompletedBuffers::Buffer& b : walking_) {
    WalkActivityBuffer(handlers, b.data, b.valid_size);
    RecycleActivityBuffer(b.data, b.size);
  }
  const std::size_t walked = walking_.size();
  walking_.clear();
  return walked;
}

std::shared_ptr<const HandlerList> CuptiBackend::Handlers() const {
  std::lock_guard lock(handlers_mutex_);
  return handlers_;
}

std::vector<std::uint32_t> CuptiBackend::ActivityKinds() const {
  std::set<std::uint32_t> kinds;
  {
    std::lock_guard lock(handlers_mutex_);
    for (const auto& handler : *handlers_) {
      for (std::uint32_t kind : handler->GetActivityKinds()) kinds.insert(kind);
    }
  }
  return {kinds.begin(), kinds.end()};
}

void CuptiBackend::Initialize(const MonitorOptions& options) {
  options_ = options;
  InvalidateOccupancyCache();
  if (options_.enable_profiling) mode_ |= 2;
  SetDebugOutput(options_.enable_debug_output);
  SetActiveBackend(this);
  profiler_ = std::make_unique<Profiler>(sample_sink_, options_.pc_sampling_period);

  RegisterHandler(std::make_shared<KernelLaunchHandler>(this));
  RegisterHandler(std::make_shared<MemTransferHandler>(this));
  RegisterHandler(std::make_shared<ResourceHandler>(this));
  if (options_.track_memory) RegisterHandler(std::make_shared<MemoryHandler>(this));

  LogInfo(kInfoPrefix, "Subscribing to CUPTI...");
  // CUPTI takes one subscriber per process. The second form of the call names
  // us to a tool that comes later and, when another tool holds CUPTI, tells us
  // which one, so the loss report can say why tracing did not start.
  char holder[2 * CUPTI_OLD_SUBSCRIBER_NAME_MIN_LEN] = {};
  CUpti_SubscriberParams params{};
  params.structSize = CUpti_SubscriberParams_STRUCT_SIZE;
  params.subscriberName = "kovra";
  params.oldSubscriberName = holder;
  params.oldSubscriberSize = sizeof holder;
  const CUptiResult subscribed = cuptiSubscribe_v2(&subscriber_, &DispatchCallback, this, &params);
  if (subscribed != CUPTI_SUCCESS) {
    subscriber_ = nullptr;
    holder[sizeof holder - 1] = '\0';
    MarkSubscribeFailed(TracingFailureReason(subscribed, holder, {}));
    LogError(kMonitorPrefix,
             "[KOVRA Monitor] ERROR: Failed to subscribe to CUPTI\n"
             "[KOVRA Monitor] This may indicate:\n"
             "  - CUPTI library not found or incompatible\n"
             "  - Insufficient permissions\n"
             "  - CUDA driver issues");
    return;
  }
  LogInfo(kInfoPrefix, "CUPTI subscription successful");

  std::set<std::uint32_t> domains;
  std::set<CallbackId> callbacks;
  {
    std::lock_guard lock(handlers_mutex_);
    for (const auto& handler : *handlers_) {
      for (std::uint32_t domain : handler->GetDomains()) domains.insert(domain);
      for (const CallbackId& callback : handler->GetCallbacks()) callbacks.insert(callback);
    }
  }
  for (std::uint32_t domain : domains) {
    const CUptiResult result = cuptiEnableDomain(1, subscriber_, static_cast<CUpti_CallbackDomain>(domain));
    if (result != CUPTI_SUCCESS) LogError(kMonitorPrefix, CuptiResultText(result));
  }
  for (const CallbackId& callback : callbacks) {
    const CUptiResult result =
        cuptiEnableCallback(1, subscriber_, static_cast<CUpti_CallbackDomain>(callback.domain), callback.id);
    if (result != CUPTI_SUCCESS) LogError(kMonitorPrefix, CuptiResultText(result));
  }

  const CUptiResult registered = cuptiActivityRegisterCallbacks(&BufferRequested, &BufferCompleted);
  if (registered != CUPTI_SUCCESS) {
    LogError(kErrorPrefix, "FATAL: Failed to register activity callbacks.");
    const std::string_view text = CuptiResultText(registered);
    LogError(kErrorPrefix, "Error: ", text.empty() ? std::string_view("unknown") : text, " (Code ",
             static_cast<int>(registered), ")");
    // No activity record can reach us, so tracing did not start. Leave CUPTI
    // as we found it: a subscriber left behind would call this backend after
    // it is destroyed, on the program's next CUDA call.
    MarkSubscribeFailed(TracingFailureReason(registered, "", "activity buffers not registered"));
    Unsubscribe();
    initialized_ = false;
    return;
  }
  initialized_ = true;
  LogInfo(kInfoPrefix, "Callbacks registered successfully.");
}

void CuptiBackend::Start() {
  if (!initialized_) return;
  const CUptiResult locator = cuptiActivityEnable(CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR);
  if (locator != CUPTI_SUCCESS) LogError(kMonitorPrefix, CuptiResultText(locator));
  if (IsProfilingEnabled()) profiler_->PrepareAtStart();
  if (IsEnabled()) {
    for (std::uint32_t kind : ActivityKinds()) {
      const CUptiResult result = cuptiActivityEnable(static_cast<CUpti_ActivityKind>(kind));
      if (result != CUPTI_SUCCESS) LogError(kMonitorPrefix, CuptiResultText(result));
    }
  }
  if (IsProfilingEnabled()) profiler_->ChoosePcSamplingInterface();
  // The first clock point comes before any record of the session.
  ApiClockMap().Reset();
  ApiClockMap().Calibrate();
  active_.exchange(true, std::memory_order_acq_rel);
  LogInfo(kInfoPrefix, "Backend started. Mode bitmask: ", mode_);
}

void CuptiBackend::Stop() {
  if (!initialized_) return;
  active_.exchange(false, std::memory_order_acq_rel);
  cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
  if (IsEnabled()) {
    for (std::uint32_t kind : ActivityKinds()) cuptiActivityDisable(static_cast<CUpti_ActivityKind>(kind));
  }
}

void CuptiBackend::Shutdown() {
  if (!initialized_) return;
  cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
  profiler_->FreeBuffers();
  Unsubscribe();
  ClearActiveBackend(this);
  initialized_ = false;
}

void CuptiBackend::Unsubscribe() {
  if (subscriber_ == nullptr) return;
  {
    std::set<std::uint32_t> domains;
    std::lock_guard lock(handlers_mutex_);
    for (const auto& handler : *handlers_) {
      for (std::uint32_t domain : handler->GetDomains()) domains.insert(domain);
    }
    for (std::uint32_t domain : domains) {
      cuptiEnableDomain(0, subscriber_, static_cast<CUpti_CallbackDomain>(domain));
    }
  }
  cuptiUnsubscribe(subscriber_);
  subscriber_ = nullptr;
  WaitForDispatchesToEnd();
}

void CuptiBackend::OnScopeStart(const std::string& /*name*/) {
  LogInfo(kInfoPrefix, "OnScopeStart");
  if (IsProfilingEnabled() && profiler_) profiler_->OnScopeStart();
}

void CuptiBackend::OnScopeStop(const std::string& /*name*/) {
  LogInfo(kInfoPrefix, "OnScopeStop");
  if (IsProfilingEnabled() && profiler_) profiler_->OnScopeStop();
}

void CuptiBackend::CaptureModule(std::uint32_t callback_id, const void* resource_data) {
  // A loaded module may reuse the addresses of functions unloaded before.
  if (callback_id == CUPTI_CBID_RESOURCE_MODULE_LOADED) InvalidateOccupancyCache();
  if (profiler_) profiler_->OnResourceCallback(callback_id, resource_data);
}

// --- pending launches ---------------------------------------------------------

// Expiry: an entry is given up when its activity record has not arrived
// pending_expiry_ns_ after the API call was entered. Such entries belong to
// calls that made no device work (a zero-byte copy, say) or whose record CUPTI
// dropped; failed calls and kernels skipped by the sampling gate remove their
// own entries at once. The sweep runs under launch_mutex_ on an API entry, at
// most once per second, so memory stays bounded by the calls of the last
// expiry period whatever the run's length.
void CuptiBackend::ExpirePendingLocked(std::int64_t now_ns) {
  if (now_ns < next_expiry_sweep_ns_) return;
  constexpr std::int64_t kSweepPeriodNs = 1'000'000'000;
  next_expiry_sweep_ns_ = now_ns + std::min(kSweepPeriodNs, pending_expiry_ns_);
  const std::int64_t oldest_kept = now_ns - pending_expiry_ns_;
  std::uint64_t lost = 0;
  pending_launches_.EraseIf([oldest_kept, &lost](const LaunchMetadata& entry) {
    if (entry.recorded_steady_ns >= oldest_kept) return false;
    lost += LostWithEntry(entry);
    return true;
  });
  CountLoss(LossSource::kPending, lost);
}

void CuptiBackend::ExpireAllPending() {
  std::lock_guard lock(launch_mutex_);
  std::uint64_t lost = 0;
  pending_launches_.EraseIf([&lost](const LaunchMetadata& entry) {
    lost += LostWithEntry(entry);
    return true;
  });
  CountLoss(LossSource::kPending, lost);
}

void CuptiBackend::RecordApiEntry(std::uint32_t correlation_id, const LaunchMetadata& metadata,
                                  bool keep_details) {
  // Expiry runs on the steady clock: the API times are wall-clock times, and a
  // wall clock set back or forward would keep entries forever or drop them at
  // once. Its coarse form: expiry is a matter of seconds, and this runs on
  // every launch, where a full clock reading costs as much as a third of the
  // rest of the API side.
  const std::int64_t now = CoarseSteadyNowNs();
  std::lock_guard lock(launch_mutex_);
  ExpirePendingLocked(now);
  bool inserted = false;
  LaunchMetadata& entry = pending_launches_.Emplace(correlation_id, metadata, inserted);
  if (inserted) {
    entry.recorded_steady_ns = now;
    return;
  }
  if (keep_details && entry.has_details && !metadata.has_details) {
    LogInfo(kInfoPrefix, "[DEBUG-CALLBACK] Skipping overwrite of rich metadata for CorrID ", correlation_id,
            " by Driver API.");
    return;
  }
  entry = metadata;
  entry.recorded_steady_ns = now;
}

void CuptiBackend::SetMaybeCaptured(std::uint32_t correlation_id, bool maybe_captured) {
  std::lock_guard lock(launch_mutex_);
  if (LaunchMetadata* entry = pending_launches_.Find(correlation_id)) entry->maybe_captured = maybe_captured;
}

bool CuptiBackend::AddLaunchDetails(std::uint32_t correlation_id, const LaunchMetadata& details) {
  std::lock_guard lock(launch_mutex_);
  LaunchMetadata* entry = pending_launches_.Find(correlation_id);
  if (entry == nullptr || entry->has_details) return false;
  entry->has_details = true;
  entry->grid_x = details.grid_x;
  entry->grid_y = details.grid_y;
  entry->grid_z = details.grid_z;
  entry->block_x = details.block_x;
  entry->block_y = details.block_y;
  entry->block_z = details.block_z;
  entry->dyn_shared_bytes = details.dyn_shared_bytes;
  entry->occupancy = details.occupancy;
  entry->max_active_blocks = details.max_active_blocks;
  return true;
}

void CuptiBackend::RecordApiExit(std::uint32_t correlation_id, std::int64_t exit_ns, bool call_failed) {
  std::lock_guard lock(launch_mutex_);
  LaunchMetadata* entry = pending_launches_.Find(correlation_id);
  if (entry == nullptr) return;
  if (call_failed) {
    pending_launches_.Erase(correlation_id);
  } else {
    entry->api_exit_ns = exit_ns;
  }
}

void CuptiBackend::ErasePending(std::uint32_t correlation_id) {
  TakePending(correlation_id, [](const LaunchMetadata&) {});
}

std::size_t CuptiBackend::PendingCount() const {
  std::lock_guard lock(launch_mutex_);
  return pending_launches_.size();
}

void CuptiBackend::SetPendingExpiryNs(std::int64_t expiry_ns) {
  std::lock_guard lock(launch_mutex_);
  pending_expiry_ns_ = expiry_ns;
  next_expiry_sweep_ns_ = 0;
}

bool CuptiBackend::PassKernelGate(std::uint64_t start, std::uint64_t window_ns) {
  std::uint64_t last = last_kernel_start_.load(std::memory_order_relaxed);
  for (;;) {
    if (last != 0 && start < last + window_ns) return false;
    if (last_kernel_start_.compare_exchange_weak(last, start, std::memory_order_relaxed)) return true;
  }
}

// --- dispatch -------------------------------------------------------------------

namespace {

// A CUDA call that another one makes on the same thread (the driver launch
// inside a runtime launch) carries the outer call's correlation id. Only the
// outermost call of such a chain reaches a handler: its entry time, scope and
// stack are the user's, and handling the inner one too would capture them a
// second time and overwrite the outer call's entry. Keyed by correlation id,
// so an exit that never came (a callback unsubscribed mid-call) cannot leave
// the thread believing it is nested for good.
struct ApiNesting {
  std::uint32_t correlation_id = 0;
  int depth = 0;
};
thread_local ApiNesting t_nesting;

[[gnu::always_inline]] inline bool IsNestedCall(const CUpti_CallbackData& data) {
  const bool same_chain = t_nesting.depth > 0 && t_nesting.correlation_id == data.correlationId;
  if (data.callbackSite == CUPTI_API_ENTER) {
    if (same_chain) {
      ++t_nesting.depth;
      return true;
    }
    t_nesting = {data.correlationId, 1};
    return false;
  }
  if (data.callbackSite == CUPTI_API_EXIT && same_chain) return --t_nesting.depth > 0;
  return false;
}

// Routes one callback to the handlers. Inlined into DispatchCallback: each
// launch passes here four times.
[[gnu::always_inline]] inline void Dispatch(void* userdata, CUpti_CallbackDomain domain, CUpti_CallbackId callback_id, const void* callback_data) {
  if (userdata != nullptr && callback_data != nullptr) {
    const HandlerList& handlers = static_cast<CuptiBackend*>(userdata)->CurrentHandlers();
    const bool api_domain = domain == CUPTI_CB_DOMAIN_DRIVER_API || domain == CUPTI_CB_DOMAIN_RUNTIME_API;
    for (const auto& handler : handlers) {
      if (!handler->IsHandled(domain, callback_id)) continue;
      if (api_domain && IsNestedCall(*static_cast<const CUpti_CallbackData*>(callback_data))) {
        handler->HandleNestedCallback(domain, callback_id, callback_data);
        break;
      }
      if (IsDebugOutput()) LogInfo(kInfoPrefix, "Calling handler: ", handler->GetName());
      handler->HandleCallback(domain, callback_id, callback_data);
      if (api_domain) break;
    }
  }
}

}  // namespace

// Runs on every runtime and driver API call of the process (whole domains are
// enabled), so it takes no lock, touches no reference count, makes no locked
// addition (once the thread has its slot) and allocates nothing: the handler list is read through a plain pointer that stays valid
// for the backend's life. An API callback goes to the first handler that
// claims it, unless the call is nested in another handled call; a resource
// callback goes to all.
void CUPTIAPI DispatchCallback(void* userdata, CUpti_CallbackDomain domain, CUpti_CallbackId callback_id,
                               const void* callback_data) {
  int slot = t_dispatch_slot;
  if (slot == kNoSlotYet) slot = TakeDispatchSlot();
  if (slot < 0) {
    g_dispatch_in_flight.fetch_add(1, std::memory_order_acq_rel);
    Dispatch(userdata, domain, callback_id, callback_data);
    g_dispatch_in_flight.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  // Only this thread writes its slot; a handler's own CUDA call comes back
  // here and raises it once more. The waiter's process-wide barrier orders
  // the raise before what follows, so the compiler must not move it.
  std::atomic<int>& depth = g_dispatch_slots[slot].depth;
  const int outer = depth.load(std::memory_order_relaxed);
  depth.store(outer + 1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  Dispatch(userdata, domain, callback_id, callback_data);
  depth.store(outer, std::memory_order_release);
}

}  // namespace kovra::monitor
