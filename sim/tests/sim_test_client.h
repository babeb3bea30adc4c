// A small CUPTI client for the platform's tests: registers buffer functions
// and a subscriber, and keeps copies of what it is given.
#pragma once

#include <cupti.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "kovra_sim/control.h"

namespace kovra::sim::testing {

// One completed activity buffer as the client recorded it: the first `valid` bytes copied out of
// the buffer before it was freed, that count, and the thread the completion function ran on.
struct Delivered {
  std::vector<std::uint8_t> bytes;  // the valid part, copied
  std::size_t valid = 0;
  std::thread::id thread;
};

// One call of OnCallback. Which fields are filled depends on the domain: resource callbacks set
// the context, plus the module id and cubin size for module callbacks; every other domain sets
// site, correlation id, names, params and context.
struct Callback {
  CUpti_CallbackDomain domain = CUPTI_CB_DOMAIN_INVALID;
  CUpti_CallbackId cbid = 0;
  CUpti_ApiCallbackSite site = CUPTI_API_ENTER;
  std::uint32_t correlation_id = 0;
  std::string function, symbol;
  // The parameter pointer as CUPTI gave it; the struct behind it is not copied, and only its grid
  // x is read out into launch_grid_x.
  const void* params = nullptr;
  CUcontext context = nullptr;
  int launch_grid_x = 0;  // copied from the params struct of launches
  std::uint32_t module_id = 0;
  std::size_t cubin_size = 0;
};

class TestClient {
 public:
  // The completion function gets no user pointer, so it reaches the client through this; the
  // constructor sets it and the destructor clears it. While it is null, completed buffers are
  // freed without being recorded.
  static inline std::atomic<TestClient*> current{nullptr};
  // Read at every buffer request, so a test can change it between requests; it is the size
  // reported to CUPTI.
  static inline std::atomic<std::size_t> buffer_size{65536};

  TestClient() { current = this; }
  ~TestClient() {
    // subscriber_ is only non-null once Subscribe has succeeded.
    if (subscriber_ != nullptr) cuptiUnsubscribe(subscriber_);
    current = nullptr;
  }

  // Registers the static Request and Complete functions, which find their client through
  // `current`, not through this instance.
  CUptiResult RegisterBuffers() { return cuptiActivityRegisterCallbacks(&Request, &Complete); }
  // Passes this as the user pointer, which OnCallback casts back to find the client.
  CUptiResult Subscribe() { return cuptiSubscribe(&subscriber_, &OnCallback, this); }
  CUpti_SubscriberHandle subscriber() const { return subscriber_; }

  // Returns a copy taken under the lock, so callers can walk it while completions keep arriving on
  // other threads.
  std::vector<Delivered> buffers() {
    std::lock_guard lock(mu_);
    return buffers_;
  }
  std::vector<Callback> callbacks() {
    std::lock_guard lock(mu_);
    return callbacks_;
  }
  // Every record delivered so far, walked with cuptiActivityGetNextRecord.
  template <class F>
  void ForEachRecord(F f) {
    // Walks the copies; starting with a null record asks CUPTI for the first record, and the loop
    // stops at the first status other than success.
    for (auto& b : buffers()) {
      CUpti_Activity* r = nullptr;
      while (cuptiActivityGetNextRecord(b.bytes.data(), b.valid, &r) == CUPTI_SUCCESS) f(r);
    }
  }
  // Counts records of one kind across all buffers, e.g. two buffers holding three and two kernel
  // records give 5 for the kernel kind.
  std::size_t CountKind(CUpti_ActivityKind kind) {
    std::size_t n = 0;
    ForEachRecord([&](CUpti_Activity* r) { n += r->kind == kind ? 1 : 0; });
    return n;
  }

  // Run inside the completion function, before the buffer is freed.
  std::function<void(std::uint8_t*, std::size_t)> on_complete;

 private:
  // Hands CUPTI a buffer of buffer_size bytes; the allocation is rounded up to a multiple of 8,
  // e.g. 100 reports 100 but allocates 104. Zero for max_records leaves the record count to the
  // buffer size.
  static void CUPTIAPI Request(uint8_t** buffer, size_t* size, size_t* max_records) {
    // 8-aligned copies (malloc aligns for any scalar) keep the walk on record
    // boundaries in the copy too.
    *size = buffer_size.load();
    *buffer = static_cast<uint8_t*>(std::malloc((*size + 7) / 8 * 8));
    *max_records = 0;
  }
  // on_complete sees the original buffer before the copy is taken; the lock is held only for the
  // append, not for the hook or the copy.
  static void CUPTIAPI Complete(CUcontext, uint32_t, uint8_t* buffer, size_t, size_t valid) {
    TestClient* self = current.load();
    if (self != nullptr) {
      if (self->on_complete) self->on_complete(buffer, valid);
      Delivered d;
      d.bytes.assign(buffer, buffer + valid);
      d.valid = valid;
      d.thread = std::this_thread::get_id();
      std::lock_guard lock(self->mu_);
      self->buffers_.push_back(std::move(d));
    }
    // Freed whether or not a client was current, since Request allocated it with malloc.
    std::free(buffer);
  }
  static void CUPTIAPI OnCallback(void* user, CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const void* data) {
    auto* self = static_cast<TestClient*>(user);
    Callback c;
    c.domain = domain;
    c.cbid = cbid;
    // Resource callbacks carry CUpti_ResourceData, not CUpti_CallbackData.
    if (domain == CUPTI_CB_DOMAIN_RESOURCE) {
      const auto* rd = static_cast<const CUpti_ResourceData*>(data);
      c.context = rd->context;
      // The descriptor is read as module data only for the three module callbacks, and only when
      // present.
      if (rd->resourceDescriptor != nullptr && (cbid == CUPTI_CBID_RESOURCE_MODULE_LOADED ||
                                                cbid == CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING ||
                                                cbid == CUPTI_CBID_RESOURCE_MODULE_PROFILED)) {
        const auto* md = static_cast<const CUpti_ModuleResourceData*>(rd->resourceDescriptor);
        c.module_id = md->moduleId;
        c.cubin_size = md->cubinSize;
      }
    } else {
      // Every non-resource domain is read as CUpti_CallbackData.
      const auto* cd = static_cast<const CUpti_CallbackData*>(data);
      c.site = cd->callbackSite;
      c.correlation_id = cd->correlationId;
      // Null names become empty strings, since a std::string cannot be built from a null pointer.
      c.function = cd->functionName != nullptr ? cd->functionName : "";
      c.symbol = cd->symbolName != nullptr ? cd->symbolName : "";
      c.params = cd->functionParams;
      c.context = cd->context;
      // Runtime launches carry a dim3 gridDim and driver launches a separate gridDimX; both land
      // in launch_grid_x, which stays 0 for any other call.
      if (domain == CUPTI_CB_DOMAIN_RUNTIME_API && cbid == CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000) {
        c.launch_grid_x = static_cast<int>(static_cast<const cudaLaunchKernel_v7000_params*>(cd->functionParams)->gridDim.x);
      } else if (domain == CUPTI_CB_DOMAIN_DRIVER_API && cbid == CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel) {
        c.launch_grid_x = static_cast<int>(static_cast<const cuLaunchKernel_params*>(cd->functionParams)->gridDimX);
      }
    }
    std::lock_guard lock(self->mu_);
    self->callbacks_.push_back(std::move(c));
  }

  // Set by cuptiSubscribe; checked by the destructor before unsubscribing.
  CUpti_SubscriberHandle subscriber_ = nullptr;
  // Guards both vectors, which completion and callback functions can append to from other threads
  // while tests read them.
  std::mutex mu_;
  std::vector<Delivered> buffers_;
  std::vector<Callback> callbacks_;
};

}  // namespace kovra::sim::testing
