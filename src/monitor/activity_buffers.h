#pragma once

#include <cupti.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "monitor/cupti_handler.h"

namespace kovra::monitor {

class CuptiBackend;

inline constexpr std::size_t kActivityBufferBytes = 65536;

// The buffer functions registered with cuptiActivityRegisterCallbacks.
//
// BufferCompleted does not walk the buffer on CUPTI's thread: it hands the
// whole buffer to the active backend's CompletedBuffers queue, and the
// collector thread walks it (CuptiBackend::WalkCompletedBuffers). So no
// completion, on CUPTI's worker, on an application thread that filled a
// buffer or on the collector's own periodic flush, ever waits for the ring
// that the collector alone drains, and a burst of a whole buffer costs the
// delivering thread one queue append.
void CUPTIAPI BufferRequested(uint8_t** buffer, size_t* size, size_t* max_num_records);
void CUPTIAPI BufferCompleted(CUcontext context, uint32_t stream_id, uint8_t* buffer, size_t size,
                              size_t valid_size);

// Completed buffers waiting for the collector, bounded by a byte budget.
//
// Put never drops below the hard limit: over the soft budget, a producer that
// is not the consumer waits (bounded) for the collector to take buffers, then
// queues anyway; only over the hard limit, with the collector stuck, is a
// buffer given up, its records counted as ring losses.
class CompletedBuffers {
 public:
  static constexpr std::size_t kSoftBudgetBytes = 8u << 20;
  static constexpr std::size_t kHardLimitBytes = 64u << 20;
  static constexpr std::int64_t kMaxWaitNs = 100'000'000;

  struct Buffer {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t valid_size = 0;
  };

  CompletedBuffers() = default;
  // Frees what was never taken, counting its records as lost.
  ~CompletedBuffers();
  CompletedBuffers(const CompletedBuffers&) = delete;
  CompletedBuffers& operator=(const CompletedBuffers&) = delete;

  // Takes ownership of the buffer. `may_wait`: false on the consumer's thread.
  void Put(Buffer buffer, bool may_wait);
  // Moves every queued buffer into `out` (emptied first), oldest first.
  void TakeAll(std::vector<Buffer>& out);
  std::size_t QueuedBytes() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable taken_;
  std::vector<Buffer> queue_;
  std::size_t queued_bytes_ = 0;
};

// Walks one buffer, offering each record to `handlers` in order (the first
// that takes it ends the offer); PC-sampling activity records no handler took
// become PcSample records. On a walk error prints "Error parsing buffer" and
// counts the records not walked as cupti_buffer losses.
void WalkActivityBuffer(const HandlerList& handlers, std::uint8_t* buffer, std::size_t valid_size);

// Hands a walked buffer back for reuse (or frees it).
void RecycleActivityBuffer(std::uint8_t* buffer, std::size_t size);

// The number of records of a buffer whose records are lost, those after
// `after` (a record of the buffer) when given. A record CUPTI cannot read ends
// the count and is counted once, for the unreadable rest.
std::uint64_t CountActivityRecords(std::uint8_t* buffer, std::size_t valid_size, CUpti_Activity* after = nullptr);

// The backend whose handlers receive completed buffers.
void SetActiveBackend(CuptiBackend* backend);
// Clears the active backend when it is `backend`, then waits until no buffer
// completion that may still use it is running. Never call from inside one.
void ClearActiveBackend(CuptiBackend* backend);
CuptiBackend* ActiveBackend();


}  // namespace kovra::monitor
