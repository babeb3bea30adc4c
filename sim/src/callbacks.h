// The CUPTI callback layer: the one subscriber, its enabled domains and ids,
// and the API-call frame that every runtime and driver entry point opens.
//
// Fast path: with nobody subscribed an entry point pays one atomic load.
// Callbacks run on the calling thread with no lock of the platform held.
// Unsubscribe waits until callbacks in flight on other threads have returned,
// so a client may free its state right after cuptiUnsubscribe.
//
// Correlation: a runtime call takes a fresh correlation id; the driver call it
// makes inside its body inherits it. The inheritance is cleared while client
// callbacks run, so a CUDA call made from inside a callback gets its own id.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <cuda_runtime_api.h>
#include <cupti.h>

struct CUpti_Subscriber_st {
  int unused = 0;
};

namespace kovra::sim {

class Callbacks {
 public:
  static Callbacks& Get();

  // `name`: the subscriber's own name (cuptiSubscribe_v2), shown to a later
  // subscriber as "CUPTI for <name>". A refused subscriber learns the holder's
  // name in `old_name` (at most `old_size` bytes, terminated) when it asks.
  CUptiResult Subscribe(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback, void* userdata,
                        const char* name = nullptr, char* old_name = nullptr, std::size_t old_size = 0);
  // Another tool holds the one subscription (empty `holder`: nobody else).
  void SetOtherHolder(std::string_view holder);
  CUptiResult Unsubscribe(CUpti_SubscriberHandle subscriber);
  CUptiResult EnableCallback(std::uint32_t enable, CUpti_SubscriberHandle subscriber,
                             CUpti_CallbackDomain domain, CUpti_CallbackId cbid);
  CUptiResult EnableDomain(std::uint32_t enable, CUpti_SubscriberHandle subscriber, CUpti_CallbackDomain domain);
  CUptiResult GetState(std::uint32_t* enable, CUpti_SubscriberHandle subscriber, CUpti_CallbackDomain domain,
                       CUpti_CallbackId cbid);

  bool Subscribed() const { return subscribed_.load(std::memory_order_acquire); }
  bool Enabled(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const;
  // Calls the subscriber when the id is enabled.
  void Invoke(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const void* data);
  // A resource callback (context, stream, module events).
  void Resource(CUpti_CallbackIdResource cbid, CUcontext ctx, void* descriptor, CUstream stream = nullptr);

  void Reset();

  // Calls of each runtime and driver entry point that opened a frame (see
  // ApiCall), subscribed or not; Reset clears them.
  void CountCall(CUpti_CallbackDomain domain, CUpti_CallbackId cbid);
  std::uint64_t CallCount(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const;

 private:
  Callbacks() = default;
  std::atomic<std::uint8_t>* Slot(CUpti_CallbackDomain domain, CUpti_CallbackId cbid);
  const std::atomic<std::uint8_t>* Slot(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const;
  bool Valid(CUpti_SubscriberHandle s) const;

  std::mutex mu_;  // subscribe/unsubscribe
  // Guarded by mu_: the names a refused subscriber is told, of our subscriber
  // ("CUPTI for <name>") and of another tool holding the subscription.
  std::string subscriber_name_;
  std::string other_holder_;
  CUpti_Subscriber_st handle_;
  std::atomic<bool> subscribed_{false};
  std::atomic<CUpti_CallbackFunc> func_{nullptr};
  std::atomic<void*> userdata_{nullptr};
  std::atomic<int> in_flight_{0};
  std::atomic<std::uint8_t> driver_[CUPTI_DRIVER_TRACE_CBID_SIZE] = {};
  std::atomic<std::uint8_t> runtime_[CUPTI_RUNTIME_TRACE_CBID_SIZE] = {};
  std::atomic<std::uint8_t> resource_[CUPTI_CBID_RESOURCE_SIZE] = {};
  std::atomic<std::uint8_t> sync_[CUPTI_CBID_SYNCHRONIZE_SIZE] = {};
  std::atomic<std::uint64_t> driver_calls_[CUPTI_DRIVER_TRACE_CBID_SIZE] = {};
  std::atomic<std::uint64_t> runtime_calls_[CUPTI_RUNTIME_TRACE_CBID_SIZE] = {};
};

std::uint32_t NewCorrelationId();

// Fault injection by entry-point name (version suffixes stripped).
class Faults {
 public:
  static void Inject(std::string_view name, int result, int count, int after = 0);
  // The next `count` calls of `name` (all, for count < 0) first sleep.
  static void Delay(std::string_view name, int milliseconds, int count);
  static void Clear(std::string_view name);
  static std::optional<int> Take(std::string_view name);
};

// Frame of one runtime or driver API call: enter callbacks in the
// constructor, exit callbacks in Exit. Activity records produced inside the
// frame are written to the buffers once the outermost frame of the thread ends,
// after its exit callbacks, as a device finishes work after its launch returns.
class ApiCall {
 public:
  ApiCall(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const char* function_name, const void* params,
          const char* symbol_name = nullptr);
  ~ApiCall();
  ApiCall(const ApiCall&) = delete;
  ApiCall& operator=(const ApiCall&) = delete;

  std::uint32_t correlation_id() const { return data_.correlationId; }
  // The injected result for this entry point, if any.
  std::optional<int> Injected() const;
  void SetSymbol(const char* symbol) { data_.symbolName = symbol; }

  cudaError_t Exit(cudaError_t result);
  CUresult Exit(CUresult result);

 private:
  void Finish();

  CUpti_CallbackDomain domain_;
  CUpti_CallbackId cbid_;
  CUpti_CallbackData data_{};
  std::uint64_t correlation_data_ = 0;
  std::uint32_t saved_inherit_ = 0;
  std::uint64_t start_ns_ = 0;  // entry, for the API activity record
  bool callbacks_ = false;
  bool done_ = false;
  union {
    cudaError_t runtime;
    CUresult driver;
  } result_{};
};

// Depth of API frames on this thread; records are queued while it is > 0.
int ApiDepth();

}  // namespace kovra::sim
