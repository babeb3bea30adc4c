#include "activity.h"

#include <chrono>
#include <cstring>

#include "callbacks.h"
#include "state.h"

namespace kovra::sim {
namespace {

struct Pending {
  std::vector<std::uint8_t> bytes;
  std::uint64_t end_ns;
};
thread_local std::vector<Pending> t_pending;
thread_local int t_in_completion = 0;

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
    t_pending.push_back(Pending{std::vector<std::uint8_t>(bytes, bytes + size), end_ns});
    return;
  }
  Write(bytes, size, end_ns);
  if (delivery_ == Delivery::kSynchronous) DeliverFull();
}

void Activity::EndOfApiCall() {
  if (t_pending.empty()) return;
  std::vector<Pending> pending;
  pending.swap(t_pending);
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
    request(&data, &buf_size, &max_records);
    if (data == nullptr) break;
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
  dropped_.store(0);
  unread_dropped_.store(0);
  drop_next_.store(0);
}

}  // namespace kovra::sim
