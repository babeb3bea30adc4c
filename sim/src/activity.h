// Activity buffers: records of enabled kinds are packed into buffers that the
// client's request function supplies and handed back through its completion
// function.
//
// A buffer is completed when the next record does not fit (synchronously on
// the thread whose API call filled it, or by the worker thread), by
// cuptiActivityFlushAll(0) when every record in it has finished on the device
// (full or partly filled), and by a forced flush whatever its state.
//
// Locking: mu_ guards the current buffer and the queue of full ones; it is
// never held while a client function runs. A completion function may call any
// CUPTI function, cuptiActivityFlushAll included; a flush from inside a
// completion function does not wait for deliveries on other threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <cupti.h>

#include <array>

#include "kovra_sim/control.h"

namespace kovra::sim {

class Activity {
 public:
  static Activity& Get();
  ~Activity();

  CUptiResult Register(CUpti_BuffersCallbackRequestFunc request, CUpti_BuffersCallbackCompleteFunc complete);
  CUptiResult Enable(CUpti_ActivityKind kind);
  CUptiResult Disable(CUpti_ActivityKind kind);
  bool KindEnabled(CUpti_ActivityKind kind) const;
  CUptiResult FlushAll(std::uint32_t flag);

  // Queues a record of this thread's API call, or writes it at once outside calls.
  void Emit(const void* record, std::size_t size, std::uint64_t end_ns);
  // The outermost API frame of the thread ended: write its records.
  void EndOfApiCall();

  void SetDelivery(Delivery delivery, unsigned flush_period_ms);
  void Reset();
  std::uint64_t Dropped() const { return dropped_.load(); }
  // Records dropped since the last call, as CUPTI's per-queue count reads.
  std::uint64_t TakeDropped() { return unread_dropped_.exchange(0); }
  // The next `count` records are lost as if no buffer space were left.
  void DropNext(std::uint64_t count) { drop_next_.store(count); }

  static std::size_t RecordSize(std::uint32_t kind);

  // Records of the API kinds (4 driver, 5 runtime), preceded by one
  // external-correlation record per kind whose stack on this thread is not
  // empty, when kind 39 is enabled.
  void EmitApiRecord(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, std::uint64_t start, std::uint64_t end,
                     std::uint32_t correlation_id, std::uint32_t return_value);
  // A synchronisation record (kind 38); stream_id CUPTI_SYNCHRONIZATION_INVALID_VALUE for a context.
  void EmitSynchronization(CUpti_ActivitySynchronizationType type, std::uint64_t start, std::uint64_t end,
                           std::uint32_t correlation_id, std::uint32_t context_id, std::uint32_t stream_id,
                           std::uint32_t return_value);
  // A context record (kind 9).
  void EmitContext(std::uint32_t context_id, std::uint32_t device_id, std::uint16_t null_stream_id,
                   std::uint16_t multiprocessors);

  // The calling thread's external correlation ids, one stack per kind.
  static CUptiResult PushExternalCorrelation(CUpti_ExternalCorrelationKind kind, std::uint64_t id);
  static CUptiResult PopExternalCorrelation(CUpti_ExternalCorrelationKind kind, std::uint64_t* last_id);

  CUptiResult SetAttribute(CUpti_ActivityAttribute attr, std::size_t* value_size, const void* value);
  CUptiResult GetAttribute(CUpti_ActivityAttribute attr, std::size_t* value_size, void* value);

 private:
  struct Buffer {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t start = 0;  // first record, 8-byte aligned
    std::size_t used = 0;   // end of the last record
    std::size_t max_records = 0;
    std::size_t records = 0;
    std::uint64_t last_end_ns = 0;  // device end of the latest-finishing record
  };
  // Copies the record into b when it fits; false when b is full.
  static bool Append(Buffer& b, const std::uint8_t* record, std::size_t size, std::uint64_t end_ns);

  Activity() = default;
  void Write(const std::uint8_t* record, std::size_t size, std::uint64_t end_ns);
  // Runs the completion function on each buffer; the caller counted the
  // delivery in delivering_ when it took them.
  void Deliver(std::vector<Buffer>& buffers, CUpti_BuffersCallbackCompleteFunc complete);
  void DeliverFull();
  void StopWorker();
  void WorkerLoop();

  mutable std::mutex mu_;
  CUpti_BuffersCallbackRequestFunc request_ = nullptr;
  CUpti_BuffersCallbackCompleteFunc complete_ = nullptr;
  std::atomic<std::uint64_t> enabled_kinds_{0};  // bit per kind below 64
  bool has_current_ = false;
  Buffer current_;
  std::deque<Buffer> full_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> unread_dropped_{0};
  std::atomic<std::uint64_t> drop_next_{0};

  std::atomic<Delivery> delivery_{Delivery::kSynchronous};
  unsigned flush_period_ms_ = 0;
  std::thread worker_;
  bool stop_worker_ = false;
  std::condition_variable wake_;

  std::condition_variable delivered_;
  int delivering_ = 0;  // completion functions running now

  // Activity attributes a client set (by CUpti_ActivityAttribute), kept so a
  // read gives back what was written; none changes the platform's behaviour.
  std::vector<std::uint64_t> attributes_ = std::vector<std::uint64_t>(16, 0);
};

}  // namespace kovra::sim
