#include "callbacks.h"

#include <algorithm>
#include <string>
#include <thread>
#include <unordered_map>

#include "activity.h"
#include "state.h"

namespace kovra::sim {
namespace {

thread_local std::uint32_t t_inherit = 0;  // correlation id a nested driver call takes
thread_local int t_depth = 0;
thread_local int t_in_callback = 0;  // client callbacks running on this thread

std::atomic<std::uint32_t> g_next_correlation{1};

std::string_view BaseName(std::string_view name) {
  // "cuMemcpyHtoD_v2" -> "cuMemcpyHtoD": injection names are the names written in source.
  std::size_t pos = name.rfind("_v");
  if (pos == std::string_view::npos || pos + 2 >= name.size()) return name;
  for (std::size_t i = pos + 2; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return name;
  }
  return name.substr(0, pos);
}

struct Injection {
  int result = 0;
  int remaining = 0;  // < 0: until cleared
  int after = 0;      // calls that still run normally first
};
struct Delay {
  std::chrono::milliseconds duration{0};
  int remaining = 0;  // < 0: until cleared
};
std::mutex g_fault_mu;
std::unordered_map<std::string, Injection> g_faults;
std::unordered_map<std::string, Delay> g_delays;
// Injections and delays in force: the fast path of every entry point.
std::atomic<int> g_fault_count{0};

void UpdateFaultCountLocked() { g_fault_count.store(static_cast<int>(g_faults.size() + g_delays.size())); }

}  // namespace

std::uint32_t NewCorrelationId() { return g_next_correlation.fetch_add(1, std::memory_order_relaxed); }

int ApiDepth() { return t_depth; }

Callbacks& Callbacks::Get() {
  static Callbacks instance;
  return instance;
}

bool Callbacks::Valid(CUpti_SubscriberHandle s) const {
  return s == &handle_ && subscribed_.load(std::memory_order_acquire);
}

CUptiResult Callbacks::Subscribe(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback, void* userdata,
                                 const char* name, char* old_name, std::size_t old_size) {
  if (subscriber == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  std::lock_guard lock(mu_);
  if (subscribed_.load() || !other_holder_.empty()) {
    if (old_name != nullptr && old_size > 0) {
      const std::string& holder = subscribed_.load() ? subscriber_name_ : other_holder_;
      const std::size_t n = std::min(holder.size(), old_size - 1);
      holder.copy(old_name, n);
      old_name[n] = '\0';
    }
    return CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED;
  }
  // CUPTI keeps at most 53 bytes of the name and puts its own prefix before it.
  subscriber_name_.clear();
  if (name != nullptr) subscriber_name_.append("CUPTI for ").append(std::string_view(name).substr(0, CUPTI_SUBSCRIBER_NAME_MAX_LEN));
  for (auto& s : driver_) s.store(0);
  for (auto& s : runtime_) s.store(0);
  for (auto& s : resource_) s.store(0);
  for (auto& s : sync_) s.store(0);
  func_.store(callback);
  userdata_.store(userdata);
  subscribed_.store(true, std::memory_order_release);
  *subscriber = &handle_;
  return CUPTI_SUCCESS;
}

CUptiResult Callbacks::Unsubscribe(CUpti_SubscriberHandle subscriber) {
  {
    std::lock_guard lock(mu_);
    if (!Valid(subscriber)) return CUPTI_ERROR_INVALID_PARAMETER;
    subscribed_.store(false, std::memory_order_release);
  }
  // Callbacks already past the subscribed check may still be running on other
  // threads; the client frees its state after we return, so wait for them.
  while (in_flight_.load(std::memory_order_acquire) > t_in_callback) std::this_thread::yield();
  func_.store(nullptr);
  userdata_.store(nullptr);
  return CUPTI_SUCCESS;
}

std::atomic<std::uint8_t>* Callbacks::Slot(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
  return const_cast<std::atomic<std::uint8_t>*>(static_cast<const Callbacks*>(this)->Slot(domain, cbid));
}

const std::atomic<std::uint8_t>* Callbacks::Slot(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const {
  switch (domain) {
    case CUPTI_CB_DOMAIN_DRIVER_API:
      return cbid > 0 && cbid < CUPTI_DRIVER_TRACE_CBID_SIZE ? &driver_[cbid] : nullptr;
    case CUPTI_CB_DOMAIN_RUNTIME_API:
      return cbid > 0 && cbid < CUPTI_RUNTIME_TRACE_CBID_SIZE ? &runtime_[cbid] : nullptr;
    case CUPTI_CB_DOMAIN_RESOURCE:
      return cbid > 0 && cbid < CUPTI_CBID_RESOURCE_SIZE ? &resource_[cbid] : nullptr;
    case CUPTI_CB_DOMAIN_SYNCHRONIZE:
      return cbid > 0 && cbid < CUPTI_CBID_SYNCHRONIZE_SIZE ? &sync_[cbid] : nullptr;
    default:
      return nullptr;
  }
}

CUptiResult Callbacks::EnableCallback(std::uint32_t enable, CUpti_SubscriberHandle subscriber,
                                      CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
  if (!Valid(subscriber)) return CUPTI_ERROR_INVALID_PARAMETER;
  auto* slot = Slot(domain, cbid);
  if (slot == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  slot->store(enable != 0 ? 1 : 0, std::memory_order_release);
  return CUPTI_SUCCESS;
}

CUptiResult Callbacks::EnableDomain(std::uint32_t enable, CUpti_SubscriberHandle subscriber,
                                    CUpti_CallbackDomain domain) {
  if (!Valid(subscriber)) return CUPTI_ERROR_INVALID_PARAMETER;
  std::uint8_t v = enable != 0 ? 1 : 0;
  auto fill = [v](auto& table) {
    for (auto& s : table) s.store(v, std::memory_order_release);
  };
  switch (domain) {
    case CUPTI_CB_DOMAIN_DRIVER_API: fill(driver_); break;
    case CUPTI_CB_DOMAIN_RUNTIME_API: fill(runtime_); break;
    case CUPTI_CB_DOMAIN_RESOURCE: fill(resource_); break;
    case CUPTI_CB_DOMAIN_SYNCHRONIZE: fill(sync_); break;
    default: return CUPTI_ERROR_INVALID_PARAMETER;
  }
  return CUPTI_SUCCESS;
}

CUptiResult Callbacks::GetState(std::uint32_t* enable, CUpti_SubscriberHandle subscriber,
                                CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
  if (enable == nullptr || !Valid(subscriber)) return CUPTI_ERROR_INVALID_PARAMETER;
  const auto* slot = Slot(domain, cbid);
  if (slot == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  *enable = slot->load();
  return CUPTI_SUCCESS;
}

bool Callbacks::Enabled(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const {
  if (!subscribed_.load(std::memory_order_acquire)) return false;
  const auto* slot = Slot(domain, cbid);
  return slot != nullptr && slot->load(std::memory_order_acquire) != 0;
}

void Callbacks::Invoke(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const void* data) {
  in_flight_.fetch_add(1, std::memory_order_acq_rel);
  if (Enabled(domain, cbid)) {
    CUpti_CallbackFunc fn = func_.load(std::memory_order_acquire);
    void* user = userdata_.load(std::memory_order_acquire);
    if (fn != nullptr) {
      std::uint32_t saved = t_inherit;
      t_inherit = 0;
      ++t_in_callback;
      fn(user, domain, cbid, data);
      --t_in_callback;
      t_inherit = saved;
    }
  }
  in_flight_.fetch_sub(1, std::memory_order_acq_rel);
}

void Callbacks::Resource(CUpti_CallbackIdResource cbid, CUcontext ctx, void* descriptor, CUstream stream) {
  if (!Enabled(CUPTI_CB_DOMAIN_RESOURCE, cbid)) return;
  CUpti_ResourceData data{};
  data.context = ctx;
  data.resourceHandle.stream = stream;
  data.resourceDescriptor = descriptor;
  Invoke(CUPTI_CB_DOMAIN_RESOURCE, cbid, &data);
}

void Callbacks::SetOtherHolder(std::string_view holder) {
  std::lock_guard lock(mu_);
  other_holder_.assign(holder);
}

void Callbacks::Reset() {
  std::lock_guard lock(mu_);
  subscribed_.store(false);
  other_holder_.clear();
  subscriber_name_.clear();
  while (in_flight_.load(std::memory_order_acquire) > t_in_callback) std::this_thread::yield();
  func_.store(nullptr);
  userdata_.store(nullptr);
  for (auto& n : driver_calls_) n.store(0, std::memory_order_relaxed);
  for (auto& n : runtime_calls_) n.store(0, std::memory_order_relaxed);
}

void Callbacks::CountCall(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
  if (domain == CUPTI_CB_DOMAIN_DRIVER_API && cbid < CUPTI_DRIVER_TRACE_CBID_SIZE) {
    driver_calls_[cbid].fetch_add(1, std::memory_order_relaxed);
  } else if (domain == CUPTI_CB_DOMAIN_RUNTIME_API && cbid < CUPTI_RUNTIME_TRACE_CBID_SIZE) {
    runtime_calls_[cbid].fetch_add(1, std::memory_order_relaxed);
  }
}

std::uint64_t Callbacks::CallCount(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const {
  if (domain == CUPTI_CB_DOMAIN_DRIVER_API && cbid < CUPTI_DRIVER_TRACE_CBID_SIZE) {
    return driver_calls_[cbid].load(std::memory_order_relaxed);
  }
  if (domain == CUPTI_CB_DOMAIN_RUNTIME_API && cbid < CUPTI_RUNTIME_TRACE_CBID_SIZE) {
    return runtime_calls_[cbid].load(std::memory_order_relaxed);
  }
  return 0;
}

void Faults::Inject(std::string_view name, int result, int count, int after) {
  std::lock_guard lock(g_fault_mu);
  g_faults[std::string(BaseName(name))] = Injection{result, count, after};
  UpdateFaultCountLocked();
}

void Faults::Delay(std::string_view name, int milliseconds, int count) {
  std::lock_guard lock(g_fault_mu);
  g_delays[std::string(BaseName(name))] = {std::chrono::milliseconds(milliseconds), count};
  UpdateFaultCountLocked();
}

void Faults::Clear(std::string_view name) {
  std::lock_guard lock(g_fault_mu);
  if (name.empty()) {
    g_faults.clear();
    g_delays.clear();
  } else {
    g_faults.erase(std::string(BaseName(name)));
    g_delays.erase(std::string(BaseName(name)));
  }
  UpdateFaultCountLocked();
}

std::optional<int> Faults::Take(std::string_view name) {
  if (g_fault_count.load(std::memory_order_acquire) == 0) return std::nullopt;
  const std::string base(BaseName(name));
  std::unique_lock lock(g_fault_mu);
  if (auto delay = g_delays.find(base); delay != g_delays.end()) {
    const auto duration = delay->second.duration;
    if (delay->second.remaining > 0 && --delay->second.remaining == 0) {
      g_delays.erase(delay);
      UpdateFaultCountLocked();
    }
    // Slept without the lock, so other entry points go on meanwhile.
    lock.unlock();
    std::this_thread::sleep_for(duration);
    lock.lock();
  }
  auto it = g_faults.find(base);
  if (it == g_faults.end()) return std::nullopt;
  if (it->second.after > 0) {
    --it->second.after;
    return std::nullopt;
  }
  int result = it->second.result;
  if (it->second.remaining > 0 && --it->second.remaining == 0) {
    g_faults.erase(it);
    UpdateFaultCountLocked();
  }
  return result;
}

ApiCall::ApiCall(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const char* function_name,
                 const void* params, const char* symbol_name)
    : domain_(domain), cbid_(cbid), start_ns_(NowNs()) {
  ++t_depth;
  Callbacks::Get().CountCall(domain, cbid);
  if (domain == CUPTI_CB_DOMAIN_DRIVER_API && t_inherit != 0) {
    data_.correlationId = t_inherit;
  } else {
    data_.correlationId = NewCorrelationId();
  }
  data_.functionName = function_name;
  data_.functionParams = params;
  data_.symbolName = symbol_name;
  data_.correlationData = &correlation_data_;
  callbacks_ = Callbacks::Get().Enabled(domain, cbid);
  if (callbacks_) {
    CUctx_st* ctx = CurrentContext();
    data_.context = ctx;
    data_.contextUid = ctx != nullptr ? ctx->uid : 0;
    data_.callbackSite = CUPTI_API_ENTER;
    data_.functionReturnValue = nullptr;
    Callbacks::Get().Invoke(domain, cbid, &data_);
  }
  saved_inherit_ = t_inherit;
  if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) t_inherit = data_.correlationId;
}

std::optional<int> ApiCall::Injected() const { return Faults::Take(data_.functionName); }

void ApiCall::Finish() {
  if (done_) return;
  done_ = true;
  t_inherit = saved_inherit_;
  Activity::Get().EmitApiRecord(domain_, cbid_, start_ns_, NowNs(), data_.correlationId,
                                domain_ == CUPTI_CB_DOMAIN_DRIVER_API ? static_cast<std::uint32_t>(result_.driver)
                                                                      : static_cast<std::uint32_t>(result_.runtime));
  if (callbacks_) {
    data_.callbackSite = CUPTI_API_EXIT;
    data_.functionReturnValue = &result_;
    Callbacks::Get().Invoke(domain_, cbid_, &data_);
  }
  if (--t_depth == 0) Activity::Get().EndOfApiCall();
}

cudaError_t ApiCall::Exit(cudaError_t result) {
  result_.runtime = result;
  Finish();
  return result;
}

CUresult ApiCall::Exit(CUresult result) {
  result_.driver = result;
  Finish();
  return result;
}

ApiCall::~ApiCall() { Finish(); }

}  // namespace kovra::sim
