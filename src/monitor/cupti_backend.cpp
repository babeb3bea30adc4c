#include "monitor/cupti_backend.h"

#include <set>
#include <thread>
#include <utility>

#include "logging/console.h"
#include "monitor/activity_buffers.h"
#include "monitor/kernel_launch_handler.h"
#include "monitor/mem_transfer_handler.h"
#include "monitor/resource_handler.h"
#include "platform/clock.h"
#include "profiling/cupti_text.h"
#include "profiling/profiler.h"

namespace kovra::monitor {

namespace {

// Callbacks running in DispatchCallback right now, in the whole process.
// Shutdown waits for it to drop to 0 after unsubscribing, so no callback still
// uses a backend that is about to be destroyed.
std::atomic<int> g_dispatch_in_flight{0};

void WaitForDispatchesToEnd() {
  while (g_dispatch_in_flight.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

std::int64_t WallNowNs() { return SystemTime100ns() * 100; }

}  // namespace

CuptiBackend::CuptiBackend() : handlers_(std::make_shared<const HandlerList>()) {}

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
  if (options_.enable_profiling) mode_ |= 2;
  SetDebugOutput(options_.enable_debug_output);
  SetActiveBackend(this);
  profiler_ = std::make_unique<Profiler>(sample_sink_, options_.pc_sampling_period);

  RegisterHandler(std::make_shared<KernelLaunchHandler>(this));
  RegisterHandler(std::make_shared<MemTransferHandler>(this));
  RegisterHandler(std::make_shared<ResourceHandler>(this));

  LogInfo(kInfoPrefix, "Subscribing to CUPTI...");
  const CUptiResult subscribed = cuptiSubscribe(&subscriber_, &DispatchCallback, this);
  if (subscribed != CUPTI_SUCCESS) {
    subscriber_ = nullptr;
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
  ClearActiveBackend(this);
  initialized_ = false;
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
  std::erase_if(pending_launches_, [oldest_kept](const auto& entry) {
    return entry.second.api_start_ns < oldest_kept;
  });
}

void CuptiBackend::RecordApiEntry(std::uint32_t correlation_id, const LaunchMetadata& metadata,
                                  bool keep_details) {
  std::lock_guard lock(launch_mutex_);
  ExpirePendingLocked(WallNowNs());
  LaunchMetadata& entry = pending_launches_[correlation_id];
  if (keep_details && entry.has_details && !metadata.has_details) {
    LogInfo(kInfoPrefix, "[DEBUG-CALLBACK] Skipping overwrite of rich metadata for CorrID ", correlation_id,
            " by Driver API.");
    return;
  }
  entry = metadata;
}

void CuptiBackend::RecordApiExit(std::uint32_t correlation_id, std::int64_t exit_ns, bool call_failed) {
  std::lock_guard lock(launch_mutex_);
  auto it = pending_launches_.find(correlation_id);
  if (it == pending_launches_.end()) return;
  if (call_failed) {
    pending_launches_.erase(it);
  } else {
    it->second.api_exit_ns = exit_ns;
  }
}

void CuptiBackend::ErasePending(std::uint32_t correlation_id) {
  std::lock_guard lock(launch_mutex_);
  pending_launches_.erase(correlation_id);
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

// Runs on every runtime and driver API call of the process (whole domains are
// enabled), so it allocates nothing: it copies the handler snapshot pointer
// under handlers_mutex_ and calls handlers without any lock. An API callback
// goes to the first handler that claims it; a resource callback to all.
void CUPTIAPI DispatchCallback(void* userdata, CUpti_CallbackDomain domain, CUpti_CallbackId callback_id,
                               const void* callback_data) {
  g_dispatch_in_flight.fetch_add(1, std::memory_order_acq_rel);
  if (userdata != nullptr && callback_data != nullptr) {
    const auto handlers = static_cast<CuptiBackend*>(userdata)->Handlers();
    const bool api_domain = domain == CUPTI_CB_DOMAIN_DRIVER_API || domain == CUPTI_CB_DOMAIN_RUNTIME_API;
    bool api_handled = false;
    for (const auto& handler : *handlers) {
      if (!handler->IsHandled(domain, callback_id)) continue;
      if (api_domain) {
        if (api_handled) continue;
        api_handled = true;
      }
      LogInfo(kInfoPrefix, "Calling handler: ", handler->GetName());
      handler->HandleCallback(domain, callback_id, callback_data);
    }
  }
  g_dispatch_in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace kovra::monitor
