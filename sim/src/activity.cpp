#include "activity.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "callbacks.h"
#include "state.h"
#include "platform/thread_object.h"

namespace kovra::sim {
namespace {

struct Pending {
  std::vector<std::uint8_t> bytes;
  std::uint64_t end_ns;
};
std::vector<Pending>& PendingRecords() { return ThreadObject<std::vector<Pending>>(); }
thread_local int t_in_completion = 0;
thread_local bool t_in_request = false;  // an overhead record of our own request is being written
// External correlation ids of this thread, a stack per kind.
using ExternalIds = std::array<std::vector<std::uint64_t>, CUPTI_EXTERNAL_CORRELATION_KIND_SIZE>;
ExternalIds& External() { return ThreadObject<ExternalIds>(); }

// Sizes of the activity attributes' values, by CUpti_ActivityAttribute; 0: not one.
std::size_t AttributeSize(CUpti_ActivityAttribute attr) {
  switch (attr) {
    case CUPTI_ACTIVITY_ATTR_DEVICE_BUFFER_SIZE:
    case CUPTI_ACTIVITY_ATTR_DEVICE_BUFFER_SIZE_CDP:
    case CUPTI_ACTIVITY_ATTR_DEVICE_BUFFER_POOL_LIMIT:
    case CUPTI_ACTIVITY_ATTR_PROFILING_SEMAPHORE_POOL_SIZE:
    case CUPTI_ACTIVITY_ATTR_PROFILING_SEMAPHORE_POOL_LIMIT:
    case CUPTI_ACTIVITY_ATTR_DEVICE_BUFFER_PRE_ALLOCATE_VALUE:
    case CUPTI_ACTIVITY_ATTR_PROFILING_SEMAPHORE_PRE_ALLOCATE_VALUE:
    case CUPTI_ACTIVITY_ATTR_DEVICE_BUFFER_SIZE_DEVICE_GRAPHS: return sizeof(std::size_t);
    case CUPTI_ACTIVITY_ATTR_ZEROED_OUT_ACTIVITY_BUFFER:
    case CUPTI_ACTIVITY_ATTR_MEM_ALLOCATION_TYPE_HOST_PINNED:
    case CUPTI_ACTIVITY_ATTR_PER_THREAD_ACTIVITY_BUFFER: return sizeof(std::uint8_t);
    default: return 0;
  }
}

constexpr std::size_t kAlign = 8;

std::size_t AlignUp(std::uintptr_t p) { return static_cast<std::size_t>((p + kAlign - 1) & ~std::uintptr_t{kAlign - 1}); }

}  // namespace

Activity& Activity::Get() {
  static Activity instance;
  return instance;
}

Activity::~Activity() { StopWorker(); }

std::size_t Activity::RecordSize(std::uint32_t kind) {
  switch (kind) {
    case CUPTI_ACTIVITY_KIND_MEMCPY: return sizeof(CUpti_ActivityMemcpy6);
    case CUPTI_ACTIVITY_KIND_MEMSET: return sizeof(CUpti_ActivityMemset4);
    case CUPTI_ACTIVITY_KIND_KERNEL:
    case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: return sizeof(CUpti_ActivityKernel10);
    case CUPTI_ACTIVITY_KIND_MEMCPY2: return sizeof(CUpti_ActivityMemcpyPtoP4);
    case CUPTI_ACTIVITY_KIND_PC_SAMPLING: return sizeof(CUpti_ActivityPCSampling3);
    case CUPTI_ACTIVITY_KIND_DRIVER:
    case CUPTI_ACTIVITY_KIND_RUNTIME: return sizeof(CUpti_ActivityAPI);
    case CUPTI_ACTIVITY_KIND_CONTEXT: return sizeof(CUpti_ActivityContext3);
    case CUPTI_ACTIVITY_KIND_OVERHEAD: return sizeof(CUpti_ActivityOverhead3);
    case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION: return sizeof(CUpti_ActivitySynchronization2);
    case CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION: return sizeof(CUpti_ActivityExternalCorrelation);
    case CUPTI_ACTIVITY_KIND_MEMORY2: return sizeof(CUpti_ActivityMemory4);
    case CUPTI_ACTIVITY_KIND_MEMORY_POOL: return sizeof(CUpti_ActivityMemoryPool3);
    default: return 0;
  }
}

CUptiResult Activity::Register(CUpti_BuffersCallbackRequestFunc request, CUpti_BuffersCallbackCompleteFunc complete) {
  if (request == nullptr || complete == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  std::lock_guard lock(mu_);
  request_ = request;
  complete_ = complete;
  return CUPTI_SUCCESS;
}

CUptiResult Activity::Enable(CUpti_ActivityKind kind) {
  if (kind <= CUPTI_ACTIVITY_KIND_INVALID || kind >= CUPTI_ACTIVITY_KIND_COUNT) return CUPTI_ERROR_INVALID_KIND;
  if (kind == CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR || kind == CUPTI_ACTIVITY_KIND_PC_SAMPLING) {
    // CUDA 13 dropped the legacy profiler on compute capability 7.0 and newer.
    std::lock_guard lock(Machine::Get().mu_);
    for (const DeviceState& d : Machine::Get().devices_) {
      if (d.config.major >= 7) return CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED;
    }
  }
  if (kind < 64) enabled_kinds_.fetch_or(std::uint64_t{1} << kind);
  return CUPTI_SUCCESS;
}

CUptiResult Activity::Disable(CUpti_ActivityKind kind) {
  if (kind <= CUPTI_ACTIVITY_KIND_INVALID || kind >= CUPTI_ACTIVITY_KIND_COUNT) return CUPTI_ERROR_INVALID_KIND;
  if (kind < 64) enabled_kinds_.fetch_and(~(std::uint64_t{1} << kind));
  return CUPTI_SUCCESS;
}

bool Activity::KindEnabled(CUpti_ActivityKind kind) const {
  return kind < 64 && (enabled_kinds_.load(std::memory_order_acquire) & (std::uint64_t{1} << kind)) != 0;
}

void Activity::Emit(const void* record, std::size_t size, std::uint64_t end_ns) {
  const auto* bytes = static_cast<const std::uint8_t*>(record);
  if (ApiDepth() > 0) {
    PendingRecords().push_back(Pending{std::vector<std::uint8_t>(bytes, bytes + size), end_ns});
    return;
  }
  Write(bytes, size, end_ns);
  if (delivery_ == Delivery::kSynchronous) DeliverFull();
}

void Activity::EndOfApiCall() {
  std::vector<Pending>& own = PendingRecords();
  if (own.empty()) return;
  std::vector<Pending> pending;
  pending.swap(own);
  for (const Pending& p : pending) Write(p.bytes.data(), p.bytes.size(), p.end_ns);
  if (delivery_.load() == Delivery::kSynchronous) {
    DeliverFull();
  } else {
    wake_.notify_one();
  }
}

bool Activity::Append(Buffer& b, const std::uint8_t* record, std::size_t size, std::uint64_t end_ns) {
  const bool fits = b.used + size <= b.size && (b.max_records == 0 || b.records < b.max_records);
  if (!fits) return false;
  std::memcpy(b.data + b.used, record, size);
  b.used += size;
  ++b.records;
  b.last_end_ns = std::max(b.last_end_ns, end_ns);
  return true;
}

void Activity::Write(const std::uint8_t* record, std::size_t size, std::uint64_t end_ns) {
  for (std::uint64_t pending = drop_next_.load(); pending > 0;) {
    if (drop_next_.compare_exchange_weak(pending, pending - 1)) {
      dropped_.fetch_add(1);
      unread_dropped_.fetch_add(1);
      return;
    }
  }
  for (;;) {
    CUpti_BuffersCallbackRequestFunc request;
    {
      std::lock_guard lock(mu_);
      if (has_current_) {
        if (Append(current_, record, size, end_ns)) return;
        full_.push_back(current_);
        has_current_ = false;
        wake_.notify_one();
      }
      request = request_;
    }
    if (request == nullptr) break;
    // The request function is the client's: never call it under our lock.
    std::uint8_t* data = nullptr;
    std::size_t buf_size = 0, max_records = 0;
    const std::uint64_t request_start = NowNs();
    request(&data, &buf_size, &max_records);
    const std::uint64_t request_end = NowNs();
    if (data == nullptr) break;
    // The request is CUPTI overhead on this thread, recorded once the record
    // that asked for the buffer is in (the new buffer has room for both).
    struct RequestOverhead {
      Activity* self;
      std::uint64_t start, end;
      ~RequestOverhead() {
        if (t_in_request || !self->KindEnabled(CUPTI_ACTIVITY_KIND_OVERHEAD)) return;
        CUpti_ActivityOverhead3 o{};
        o.kind = CUPTI_ACTIVITY_KIND_OVERHEAD;
        o.overheadKind = CUPTI_ACTIVITY_OVERHEAD_ACTIVITY_BUFFER_REQUEST;
        o.objectKind = CUPTI_ACTIVITY_OBJECT_THREAD;
        o.objectId.pt.processId = ProcessId();
        o.objectId.pt.threadId = ThreadId();
        o.start = start;
        o.end = end;
        t_in_request = true;
        self->Write(reinterpret_cast<const std::uint8_t*>(&o), sizeof(o), end);
        t_in_request = false;
      }
    } overhead{this, request_start, request_end};
    Buffer b;
    b.data = data;
    b.size = buf_size;
    b.start = AlignUp(reinterpret_cast<std::uintptr_t>(data)) - reinterpret_cast<std::uintptr_t>(data);
    b.used = b.start;
    b.max_records = max_records;
    std::lock_guard lock(mu_);
    if (b.used + size > b.size) {
      // Too small for even one record: hand it back empty.
      b.used = b.start = 0;
      full_.push_back(b);
      break;
    }
    // Other threads may have installed and even filled buffers while the
    // request ran. Whatever happened, the record goes into a buffer now: a
    // retry could lose the race again and drop it.
    if (has_current_ && Append(current_, record, size, end_ns)) {
      b.used = b.start = 0;  // ours is not needed: back to the client empty
      full_.push_back(b);
      return;
    }
    if (has_current_) {
      full_.push_back(current_);
      wake_.notify_one();
    }
    current_ = b;
    has_current_ = true;
    Append(current_, record, size, end_ns);
    return;
  }
  dropped_.fetch_add(1);
  unread_dropped_.fetch_add(1);
}

void Activity::Deliver(std::vector<Buffer>& buffers, CUpti_BuffersCallbackCompleteFunc complete) {
  if (buffers.empty()) return;
  ++t_in_completion;
  for (Buffer& b : buffers) {
    if (complete != nullptr) complete(nullptr, 0, b.data, b.size, b.used);
  }
  --t_in_completion;
  {
    std::lock_guard lock(mu_);
    delivering_ -= 1;
  }
  delivered_.notify_all();
}

void Activity::DeliverFull() {
  std::vector<Buffer> ready;
  CUpti_BuffersCallbackCompleteFunc complete;
  {
    std::lock_guard lock(mu_);
    ready.assign(full_.begin(), full_.end());
    full_.clear();
    complete = complete_;
    // Counted in the same critical section that took the buffers, so a flush
    // on another thread cannot miss them while they are in transit.
    if (!ready.empty()) delivering_ += 1;
  }
  Deliver(ready, complete);
}

CUptiResult Activity::FlushAll(std::uint32_t flag) {
  std::vector<Buffer> ready;
  CUpti_BuffersCallbackCompleteFunc complete;
  {
    std::unique_lock lock(mu_);
    if (request_ == nullptr || complete_ == nullptr) return CUPTI_ERROR_INVALID_OPERATION;
    ready.assign(full_.begin(), full_.end());
    full_.clear();
    bool forced = (flag & CUPTI_ACTIVITY_FLAG_FLUSH_FORCED) != 0;
    if (has_current_ && current_.records > 0 && (forced || current_.last_end_ns <= NowNs())) {
      ready.push_back(current_);
      has_current_ = false;
    }
    // Buffers other threads are completing count as flushed only once their
    // completion function returned. A flush from inside a completion function
    // cannot wait: the delivery it would wait for may be its own caller's.
    if (t_in_completion == 0) delivered_.wait(lock, [this] { return delivering_ == 0; });
    complete = complete_;
    if (!ready.empty()) delivering_ += 1;
  }
  Deliver(ready, complete);
  return CUPTI_SUCCESS;
}

void Activity::SetDelivery(Delivery delivery, unsigned flush_period_ms) {
  StopWorker();
  std::lock_guard lock(mu_);
  delivery_ = delivery;
  flush_period_ms_ = flush_period_ms;
  if (delivery == Delivery::kWorker) {
    stop_worker_ = false;
    worker_ = std::thread([this] { WorkerLoop(); });
  }
}

void Activity::StopWorker() {
  std::thread worker;
  {
    std::lock_guard lock(mu_);
    stop_worker_ = true;
    worker.swap(worker_);
  }
  wake_.notify_all();
  if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  if (worker.joinable()) worker.detach();
}

void Activity::WorkerLoop() {
  using Clock = std::chrono::steady_clock;
  auto next_flush = Clock::now();
  for (;;) {
    bool periodic = false;
    {
      std::unique_lock lock(mu_);
      auto ready = [this] { return stop_worker_ || !full_.empty(); };
      if (flush_period_ms_ > 0) {
        auto period = std::chrono::milliseconds(flush_period_ms_);
        if (next_flush <= Clock::now()) next_flush = Clock::now() + period;
        periodic = !wake_.wait_until(lock, next_flush, ready);
        if (periodic) next_flush += period;
      } else {
        wake_.wait(lock, ready);
      }
      if (stop_worker_) return;
    }
    DeliverFull();
    if (periodic) FlushAll(0);
  }
}

void Activity::EmitApiRecord(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, std::uint64_t start,
                             std::uint64_t end, std::uint32_t correlation_id, std::uint32_t return_value) {
  const CUpti_ActivityKind kind =
      domain == CUPTI_CB_DOMAIN_DRIVER_API ? CUPTI_ACTIVITY_KIND_DRIVER : CUPTI_ACTIVITY_KIND_RUNTIME;
  if (!KindEnabled(kind)) return;
  if (KindEnabled(CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION)) {
    const ExternalIds& external = External();
    for (std::size_t k = 0; k < external.size(); ++k) {
      if (external[k].empty()) continue;
      CUpti_ActivityExternalCorrelation x{};
      x.kind = CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION;
      x.externalKind = static_cast<CUpti_ExternalCorrelationKind>(k);
      x.externalId = external[k].back();
      x.correlationId = correlation_id;
      Emit(&x, sizeof(x), end);
    }
  }
  CUpti_ActivityAPI r{};
  r.kind = kind;
  r.cbid = cbid;
  r.start = start;
  r.end = end;
  r.processId = ProcessId();
  r.threadId = ThreadId();
  r.correlationId = correlation_id;
  r.returnValue = return_value;
  Emit(&r, sizeof(r), end);
}

void Activity::EmitSynchronization(CUpti_ActivitySynchronizationType type, std::uint64_t start, std::uint64_t end,
                                   std::uint32_t correlation_id, std::uint32_t context_id, std::uint32_t stream_id,
                                   std::uint32_t return_value) {
  if (!KindEnabled(CUPTI_ACTIVITY_KIND_SYNCHRONIZATION)) return;
  CUpti_ActivitySynchronization2 r{};
  r.kind = CUPTI_ACTIVITY_KIND_SYNCHRONIZATION;
  r.type = type;
  r.start = start;
  r.end = end;
  r.correlationId = correlation_id;
  r.contextId = context_id;
  r.streamId = stream_id;
  r.cudaEventId = CUPTI_SYNCHRONIZATION_INVALID_VALUE;
  r.cudaEventSyncId = CUPTI_SYNCHRONIZATION_INVALID_VALUE;
  r.returnValue = return_value;
  Emit(&r, sizeof(r), end);
}

void Activity::EmitContext(std::uint32_t context_id, std::uint32_t device_id, std::uint16_t null_stream_id,
                           std::uint16_t multiprocessors) {
  if (!KindEnabled(CUPTI_ACTIVITY_KIND_CONTEXT)) return;
  CUpti_ActivityContext3 r{};
  r.kind = CUPTI_ACTIVITY_KIND_CONTEXT;
  r.contextId = context_id;
  r.deviceId = device_id;
  r.computeApiKind = CUPTI_ACTIVITY_COMPUTE_API_CUDA;
  r.nullStreamId = null_stream_id;
  r.numMultiprocessors = multiprocessors;
  Emit(&r, sizeof(r), NowNs());
}

CUptiResult Activity::PushExternalCorrelation(CUpti_ExternalCorrelationKind kind, std::uint64_t id) {
  if (kind <= CUPTI_EXTERNAL_CORRELATION_KIND_INVALID || kind >= CUPTI_EXTERNAL_CORRELATION_KIND_SIZE) {
    return CUPTI_ERROR_INVALID_PARAMETER;
  }
  External()[static_cast<std::size_t>(kind)].push_back(id);
  return CUPTI_SUCCESS;
}

CUptiResult Activity::PopExternalCorrelation(CUpti_ExternalCorrelationKind kind, std::uint64_t* last_id) {
  if (kind <= CUPTI_EXTERNAL_CORRELATION_KIND_INVALID || kind >= CUPTI_EXTERNAL_CORRELATION_KIND_SIZE) {
    return CUPTI_ERROR_INVALID_PARAMETER;
  }
  auto& stack = External()[static_cast<std::size_t>(kind)];
  if (stack.empty()) return CUPTI_ERROR_QUEUE_EMPTY;
  if (last_id != nullptr) *last_id = stack.back();
  stack.pop_back();
  return CUPTI_SUCCESS;
}

CUptiResult Activity::SetAttribute(CUpti_ActivityAttribute attr, std::size_t* value_size, const void* value) {
  if (value_size == nullptr || value == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  const std::size_t size = AttributeSize(attr);
  if (size == 0) return CUPTI_ERROR_INVALID_PARAMETER;
  if (*value_size < size) return CUPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT;
  std::uint64_t v = 0;
  if (size == sizeof(std::uint8_t)) {
    v = *static_cast<const std::uint8_t*>(value);
  } else {
    std::size_t s = 0;
    std::memcpy(&s, value, sizeof(s));
    v = s;
  }
  std::lock_guard lock(mu_);
  attributes_[static_cast<std::size_t>(attr)] = v;
  return CUPTI_SUCCESS;
}

CUptiResult Activity::GetAttribute(CUpti_ActivityAttribute attr, std::size_t* value_size, void* value) {
  if (value_size == nullptr || value == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  const std::size_t size = AttributeSize(attr);
  if (size == 0) return CUPTI_ERROR_INVALID_PARAMETER;
  if (*value_size < size) return CUPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT;
  std::uint64_t v = 0;
  {
    std::lock_guard lock(mu_);
    v = attributes_[static_cast<std::size_t>(attr)];
  }
  if (size == sizeof(std::uint8_t)) {
    *static_cast<std::uint8_t*>(value) = static_cast<std::uint8_t>(v);
  } else {
    const auto s = static_cast<std::size_t>(v);
    std::memcpy(value, &s, sizeof(s));
  }
  *value_size = size;
  return CUPTI_SUCCESS;
}

void Activity::Reset() {
  StopWorker();
  {
    std::lock_guard lock(mu_);
    delivery_ = Delivery::kSynchronous;
    flush_period_ms_ = 0;
  }
  FlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
  std::lock_guard lock(mu_);
  // Buffers that could not be handed back (no completion function) are the
  // client's memory; we only forget them.
  full_.clear();
  has_current_ = false;
  request_ = nullptr;
  complete_ = nullptr;
  enabled_kinds_.store(0);
  std::fill(attributes_.begin(), attributes_.end(), 0);
  dropped_.store(0);
  unread_dropped_.store(0);
  drop_next_.store(0);
}

}  // namespace kovra::sim
