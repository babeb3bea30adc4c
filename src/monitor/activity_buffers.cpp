#include "monitor/activity_buffers.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "logging/console.h"
#include "monitor/cupti_backend.h"
#include "monitor/event_ring.h"
#include "platform/clock.h"

namespace kovra::monitor {

namespace {

constexpr std::string_view kCuptiPrefix = "[CUPTI] ";

std::atomic<CuptiBackend*> g_active_backend{nullptr};
// Buffer walks that may be using the active backend. A walk counts itself
// before it reads the pointer; ClearActiveBackend waits for the count to drop
// after clearing it, so no walk outlives the backend it found.
std::atomic<int> g_walks_in_flight{0};

std::once_flag g_time_base_once;
std::atomic<std::int64_t> g_host_time_base{0};
std::atomic<std::uint64_t> g_cupti_time_base{0};

void FixTimeBases() {
  std::call_once(g_time_base_once, [] {
    g_host_time_base.store(SystemTime100ns() * 100, std::memory_order_release);
  });
  if (g_cupti_time_base.load(std::memory_order_acquire) == 0) {
    std::uint64_t now = 0;
    if (cuptiGetTimestamp(&now) == CUPTI_SUCCESS && now != 0) {
      std::uint64_t expected = 0;
      g_cupti_time_base.compare_exchange_strong(expected, now, std::memory_order_acq_rel);
    }
  }
}

void PushPcSample(const CUpti_ActivityPCSampling3& sample) {
  ActivityRecord record;
  record.kind = RecordKind::PcSample;
  record.corr_id = sample.correlationId;
  record.sample_count = sample.samples;
  record.stall_reason = static_cast<std::uint32_t>(sample.stallReason);
  // The record carries no device; samples are reported against device 0.
  record.device_id = 0;
  GlobalEventRing().Push(record);
}

}  // namespace

void SetActiveBackend(CuptiBackend* backend) {
  g_active_backend.store(backend, std::memory_order_seq_cst);
}

void ClearActiveBackend(CuptiBackend* backend) {
  CuptiBackend* expected = backend;
  if (!g_active_backend.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) return;
  while (g_walks_in_flight.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

CuptiBackend* ActiveBackend() { return g_active_backend.load(std::memory_order_acquire); }

std::int64_t HostTimeBase() { return g_host_time_base.load(std::memory_order_acquire); }
std::uint64_t CuptiTimeBase() { return g_cupti_time_base.load(std::memory_order_acquire); }

void CUPTIAPI BufferRequested(uint8_t** buffer, size_t* size, size_t* max_num_records) {
  *size = kActivityBufferBytes;
  *buffer = static_cast<uint8_t*>(std::malloc(kActivityBufferBytes));
  *max_num_records = 0;
}

void CUPTIAPI BufferCompleted(CUcontext /*context*/, uint32_t /*stream_id*/, uint8_t* buffer, size_t /*size*/,
                              size_t valid_size) {
  g_walks_in_flight.fetch_add(1, std::memory_order_seq_cst);
  CuptiBackend* backend = g_active_backend.load(std::memory_order_seq_cst);
  if (backend == nullptr) {
    g_walks_in_flight.fetch_sub(1, std::memory_order_seq_cst);
    LogError(kCuptiPrefix, "BufferCompleted: No active backend!");
    std::free(buffer);
    return;
  }
  FixTimeBases();
  const std::int64_t host_base = HostTimeBase();
  const std::uint64_t cupti_base = CuptiTimeBase();
  const auto handlers = backend->Handlers();

  if (valid_size > 0 && buffer != nullptr) {
    CUpti_Activity* record = nullptr;
    CUptiResult status;
    while ((status = cuptiActivityGetNextRecord(buffer, valid_size, &record)) == CUPTI_SUCCESS) {
      bool taken = false;
      for (const auto& handler : *handlers) {
        if (handler->HandleActivity(record, host_base, cupti_base)) {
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
    }
  }
  std::free(buffer);
  g_walks_in_flight.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace kovra::monitor
