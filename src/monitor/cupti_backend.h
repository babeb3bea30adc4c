#pragma once

#include <cupti.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/activity_buffers.h"
#include "monitor/cupti_handler.h"
#include "monitor/monitor_options.h"
#include "monitor/pending_launches.h"
#include "monitor/scope_sample_sink.h"

namespace kovra {
class Profiler;
}

namespace kovra::monitor {

class IMonitorBackend {
 public:
  virtual ~IMonitorBackend() = default;
  virtual void Initialize(const MonitorOptions& options) = 0;
  virtual void Shutdown() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsEnabled() const = 0;
  virtual bool IsProfilingEnabled() const = 0;
  virtual void OnScopeStart(const std::string& name) = 0;
  virtual void OnScopeStop(const std::string& name) = 0;
};

// The process's CUPTI subscription and everything hanging off it: the
// handlers, the launches seen at the API and not yet matched with their
// activity record, and the kernel sampling gate.
//
// Locks: handlers_mutex_ only copies or changes the handler list (no handler
// runs under it); launch_mutex_ guards pending_launches_ and may be held while
// the device-limits lock is taken, never the other way round; the two are never
// held together.
class CuptiBackend final : public IMonitorBackend {
 public:
  // Entries whose activity record has not come this long after their API call
  // are given up (see ExpirePendingLocked).
  static constexpr std::int64_t kDefaultPendingExpiryNs = 30'000'000'000;

  CuptiBackend();
  ~CuptiBackend() override;
  CuptiBackend(const CuptiBackend&) = delete;
  CuptiBackend& operator=(const CuptiBackend&) = delete;

  void Initialize(const MonitorOptions& options) override;
  void Shutdown() override;
  void Start() override;
  void Stop() override;
  bool IsEnabled() const override { return (mode_ & 3) != 0; }
  bool IsProfilingEnabled() const override { return (mode_ & 2) != 0; }
  void OnScopeStart(const std::string& name) override;
  void OnScopeStop(const std::string& name) override;

  // Module load callbacks: the module image is kept for source correlation.
  void CaptureModule(std::uint32_t callback_id, const void* resource_data);
  // Profiling state (context, cubins, PC sampling, SASS); null before Initialize.
  Profiler* profiler() const { return profiler_.get(); }
  // Where profiling's samples are written (a test seam for its failures).
  ScopeSampleSink& sample_sink() { return sample_sink_; }

  void RegisterHandler(std::shared_ptr<ICuptiHandler> handler);
  // The current handler list; the snapshot keeps its handlers alive.
  std::shared_ptr<const HandlerList> Handlers() const;
  // The current handler list without a lock or a reference count, for the
  // callback path: every list ever installed lives as long as the backend.
  const HandlerList& CurrentHandlers() const noexcept {
    return *current_handlers_.load(std::memory_order_acquire);
  }

  // Buffers CUPTI completed, waiting to be walked.
  CompletedBuffers& completed_buffers() noexcept { return completed_buffers_; }
  // Asks CUPTI to deliver the buffers it has filled, not the ones it is still
  // filling: the collector's periodic flush.
  void FlushCompletedBuffers();
  // Walks every completed buffer queued so far, oldest first, offering each
  // record to the handlers (which push into the event ring), and hands the
  // buffers back. The collector thread's job; returns the buffers walked.
  std::size_t WalkCompletedBuffers();

  const MonitorOptions& options() const { return options_; }
  bool active() const { return active_.load(std::memory_order_acquire); }
  bool initialized() const { return initialized_; }
  std::int32_t mode() const { return mode_; }

  // --- pending launches (each one critical section under launch_mutex_) ---

  // API entry. With `keep_details`, an entry that already holds launch details
  // is kept when `metadata` has none (a driver call inside a runtime launch).
  void RecordApiEntry(std::uint32_t correlation_id, const LaunchMetadata& metadata, bool keep_details);
  // Launch configuration and occupancy learnt from a nested launch: copied into
  // the entry of `correlation_id` when it has none yet. True when copied.
  bool AddLaunchDetails(std::uint32_t correlation_id, const LaunchMetadata& details);
  // Whether the call went into a stream capture, learnt from a nested call
  // when the outer one's parameters did not show its stream.
  void SetMaybeCaptured(std::uint32_t correlation_id, bool maybe_captured);
  // API exit: stamps the exit time of an existing entry. A call that failed
  // produces no device work, so its entry is dropped instead.
  void RecordApiExit(std::uint32_t correlation_id, std::int64_t exit_ns, bool call_failed);
  // Activity record: runs `use(entry)` under launch_mutex_ when an entry exists
  // and erases it once its last record came; a graph launch's entry serves
  // every record of the launch and stays. Returns whether one existed.
  template <typename Use>
  bool TakePending(std::uint32_t correlation_id, Use&& use) {
    std::lock_guard lock(launch_mutex_);
    LaunchMetadata* entry = pending_launches_.Find(correlation_id);
    if (entry == nullptr) return false;
    use(static_cast<const LaunchMetadata&>(*entry));
    if (entry->multi_record) return true;
    if (entry->extra_records > 0) {
      --entry->extra_records;
    } else {
      pending_launches_.Erase(correlation_id);
    }
    return true;
  }
  // A record that will not be written (the sampling gate skipped it): its
  // share of the entry is released as TakePending would.
  void ErasePending(std::uint32_t correlation_id);
  std::size_t PendingCount() const;
  // Gives up every entry still waiting, counting the launches among them as
  // pending losses: at the end of a session, once every buffer CUPTI will
  // deliver has been walked, no record can come for them any more.
  void ExpireAllPending();
  void SetPendingExpiryNs(std::int64_t expiry_ns);

  // Kernel sampling gate: true when a kernel starting at `start` (CUPTI time)
  // is kept. Keeps at most one kernel per `window_ns` of start time; the
  // first kernel always passes. Safe under concurrent buffer walks.
  bool PassKernelGate(std::uint64_t start, std::uint64_t window_ns);

 private:
  void ExpirePendingLocked(std::int64_t now_ns);
  // Disables the callback domains and ends the subscription, then waits until
  // no callback still runs on this backend. Nothing without a subscription.
  void Unsubscribe();
  std::vector<std::uint32_t> ActivityKinds() const;

  CUpti_SubscriberHandle subscriber_ = nullptr;
  std::atomic<bool> active_{false};
  bool initialized_ = false;
  MonitorOptions options_;
  std::int32_t mode_ = 1;

  mutable PendingLaunchesLock launch_mutex_;
  PendingLaunches pending_launches_;
  std::int64_t pending_expiry_ns_ = kDefaultPendingExpiryNs;
  std::int64_t next_expiry_sweep_ns_ = 0;  // steady-clock time of the next sweep

  mutable std::mutex handlers_mutex_;
  // Replaced, never changed in place, so a reader's snapshot stays valid.
  std::shared_ptr<const HandlerList> handlers_;
  // Every list handlers_ ever held, so that CurrentHandlers() stays valid.
  std::vector<std::shared_ptr<const HandlerList>> installed_handlers_;
  std::atomic<const HandlerList*> current_handlers_;

  CompletedBuffers completed_buffers_;
  std::vector<CompletedBuffers::Buffer> walking_;  // collector thread only

  // CUPTI start time of the last kernel the gate kept; 0 before the first.
  std::atomic<std::uint64_t> last_kernel_start_{0};

  ScopeSampleSink sample_sink_;
  std::unique_ptr<Profiler> profiler_;
};

// The CUPTI callback function: routes API and resource callbacks to the
// handlers of the backend passed as user data.
void CUPTIAPI DispatchCallback(void* userdata, CUpti_CallbackDomain domain, CUpti_CallbackId callback_id,
                               const void* callback_data);

}  // namespace kovra::monitor
