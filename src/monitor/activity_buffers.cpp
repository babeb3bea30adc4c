#include "monitor/activity_buffers.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "logging/console.h"
#include "logging/losses.h"
#include "monitor/activity_record.h"
#include "monitor/clock_map.h"
#include "monitor/cupti_backend.h"
#include "monitor/event_ring.h"
#include "platform/clock.h"

namespace kovra::monitor {

namespace {

constexpr std::string_view kCuptiPrefix = "[CUPTI] ";

std::atomic<CuptiBackend*> g_active_backend{nullptr};
// Buffer completions that may be using the active backend. A completion
// counts itself before it reads the pointer; ClearActiveBackend waits for the
// count to drop after clearing it, so no completion outlives the backend it
// found.
std::atomic<int> g_completions_in_flight{0};

void PushPcSample(const CUpti_ActivityPCSampling3& sample) {
  ActivityRecord record;
  record.kind = RecordKind::PcSample;
  record.corr_id = sample.correlationId;
  record.sample_count = sample.samples;
  // Read as a number, never as the enumeration: a CUPTI newer than the
  // headers we build with can report reasons the enumeration does not list.
  static_assert(sizeof(sample.stallReason) == sizeof(record.stall_reason));
  std::memcpy(&record.stall_reason, &sample.stallReason, sizeof(record.stall_reason));
  // The record carries no device; samples are reported against device 0.
  record.device_id = 0;
  GlobalEventRing().Push(record);
}

// Walked buffers kept for the next request, so that a steady stream of
// activity allocates nothing once warm. Bounded: a burst's extra buffers are
// freed.
class BufferPool {
 public:
  static constexpr std::size_t kMaxKept = 32;

  std::uint8_t* Get() {
    {
      std::lock_guard lock(mutex_);
      if (count_ > 0) return kept_[--count_];
    }
    return static_cast<std::uint8_t*>(std::malloc(kActivityBufferBytes));
  }

  void Put(std::uint8_t* buffer) {
    {
      std::lock_guard lock(mutex_);
      if (count_ < kMaxKept) {
        kept_[count_++] = buffer;
        return;
      }
    }
    std::free(buffer);
  }

  static BufferPool& Instance() {
    static auto* pool = new BufferPool;  // outlives threads still completing at exit
    return *pool;
  }

 private:
  std::mutex mutex_;
  std::uint8_t* kept_[kMaxKept] = {};
  std::size_t count_ = 0;
};

}  // namespace

CompletedBuffers::~CompletedBuffers() {
  for (const Buffer& b : queue_) {
    CountLoss(LossSource::kRing, CountActivityRecords(b.data, b.valid_size));
    std::free(b.data);
  }
}

void CompletedBuffers::Put(Buffer buffer, bool may_wait) {
  std::unique_lock lock(mutex_);
  if (may_wait && queued_bytes_ > kSoftBudgetBytes) {
    taken_.wait_for(lock, std::chrono::nanoseconds(kMaxWaitNs),
                    [this] { return queued_bytes_ <= kSoftBudgetBytes; });
  }
  if (queued_bytes_ > kHardLimitBytes) {
    lock.unlock();
    CountLoss(LossSource::kRing, CountActivityRecords(buffer.data, buffer.valid_size));
    RecycleActivityBuffer(buffer.data, buffer.size);
    return;
  }
  queued_bytes_ += buffer.size;
  queue_.push_back(buffer);
}

void CompletedBuffers::TakeAll(std::vector<Buffer>& out) {
  out.clear();
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return;
    out.swap(queue_);
    queued_bytes_ = 0;
  }
  taken_.notify_all();
}

std::size_t CompletedBuffers::QueuedBytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

void WalkActivityBuffer(const HandlerList& handlers, std::uint8_t* buffer, std::size_t valid_size) {
  if (valid_size == 0 || buffer == nullptr) return;
  // A fresh point after every record of the buffer was written: each lies
  // between two points.
  ClockMap& clock = ApiClockMap();
  clock.Calibrate();
  CUpti_Activity* record = nullptr;
  CUpti_Activity* last_read = nullptr;
  CUptiResult status;
  while ((status = cuptiActivityGetNextRecord(buffer, valid_size, &record)) == CUPTI_SUCCESS) {
    last_read = record;
    bool taken = false;
    for (const auto& handler : handlers) {
      if (handler->HandleActivity(record, clock)) {
        taken = true;
        break;
      }
    }
    if (!taken && record->kind == CUPTI_ACTIVITY_KIND_PC_SAMPLING) {
      PushPcSample(*reinterpret_cast<const CUpti_ActivityPCSampling3*>(record));
    }
  }
  if (status != CUPTI_ERROR_MAX_LIMIT_REACHED) {
    LogError(kCuptiPrefix, "Error parsing buffer: ", static_cast<int>(status));
    // The rest of the buffer is lost: counted from where the walk stopped.
    CountLoss(LossSource::kCuptiBuffer, CountActivityRecords(buffer, valid_size, last_read));
  }
}

std::uint64_t CountActivityRecords(std::uint8_t* buffer, std::size_t valid_size, CUpti_Activity* after) {
  if (valid_size == 0 || buffer == nullptr) return 0;
  std::uint64_t records = 0;
  CUpti_Activity* record = after;
  CUptiResult status;
  while ((status = cuptiActivityGetNextRecord(buffer, valid_size, &record)) == CUPTI_SUCCESS) ++records;
  // Records past one CUPTI cannot read cannot be found: that one stands for
  // the rest, which holds at least it.
  if (status != CUPTI_ERROR_MAX_LIMIT_REACHED) ++records;
  return records;
}

void RecycleActivityBuffer(std::uint8_t* buffer, std::size_t size) {
  if (buffer == nullptr) return;
  if (size == kActivityBufferBytes) {
    BufferPool::Instance().Put(buffer);
  } else {
    std::free(buffer);
  }
}

void SetActiveBackend(CuptiBackend* backend) {
  g_active_backend.store(backend, std::memory_order_seq_cst);
}

void ClearActiveBackend(CuptiBackend* backend) {
  CuptiBackend* expected = backend;
  if (!g_active_backend.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) return;
  while (g_completions_in_flight.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

CuptiBackend* ActiveBackend() { return g_active_backend.load(std::memory_order_acquire); }


void CUPTIAPI BufferRequested(uint8_t** buffer, size_t* size, size_t* max_num_records) {
  *size = kActivityBufferBytes;
  *buffer = BufferPool::Instance().Get();
  *max_num_records = 0;
}

void CUPTIAPI BufferCompleted(CUcontext /*context*/, uint32_t /*stream_id*/, uint8_t* buffer, size_t size,
                              size_t valid_size) {
  g_completions_in_flight.fetch_add(1, std::memory_order_seq_cst);
  CuptiBackend* backend = g_active_backend.load(std::memory_order_seq_cst);
  // Records CUPTI could not store for want of buffer space since the last
  // completion; buffers are global since CUDA 6, so the global queue's count.
  std::size_t dropped = 0;
  if (cuptiActivityGetNumDroppedRecords(nullptr, 0, &dropped) == CUPTI_SUCCESS) {
    CountLoss(LossSource::kCupti, dropped);
  }
  if (backend == nullptr) {
    g_completions_in_flight.fetch_sub(1, std::memory_order_seq_cst);
    LogError(kCuptiPrefix, "BufferCompleted: No active backend!");
    // A buffer that completes once the session's backend is gone (a late
    // delivery of CUPTI's worker): no handler can take its records.
    CountLoss(LossSource::kCuptiBuffer, CountActivityRecords(buffer, valid_size));
    std::free(buffer);
    return;
  }
  if (buffer != nullptr) {
    if (valid_size > 0) {
      // The collector's own flush must not wait for itself to take buffers.
      backend->completed_buffers().Put({buffer, size, valid_size}, !GlobalEventRing().IsConsumerThread());
    } else {
      RecycleActivityBuffer(buffer, size);
    }
  }
  g_completions_in_flight.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace kovra::monitor
