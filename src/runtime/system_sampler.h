#pragma once
// Periodic "system_sample" records for a named measurement period.
//
// One worker thread at most. It keeps its own copies of the names and its own
// references to the logger and the backend, and never reads the runtime, so
// the caller's thread may change or destroy the runtime while it runs. The
// schedule is fixed-rate from the thread's start (t0 + k * interval): a slow
// write does not make later samples drift; missed ones follow back to back.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace kovra {

class IGpuBackend;
class Logger;

class SystemSampler {
 public:
  SystemSampler() noexcept;
  // `clock` must outlive the sampler; tests drive the schedule with their own.
  explicit SystemSampler(const IClock& clock) noexcept;
  ~SystemSampler();
  SystemSampler(const SystemSampler&) = delete;
  SystemSampler& operator=(const SystemSampler&) = delete;

  // Ends a running worker, stores the values, and starts a new worker when
  // logger and backend are present and the interval is above 0. Throws
  // std::system_error when the thread cannot be created.
  void Start(std::string app_name, std::string session_id, std::shared_ptr<Logger> logger,
             std::shared_ptr<IGpuBackend> backend, std::int32_t interval_ms, std::string sampler_name);
  // Returns once the worker has ended: up to one interval, as the worker
  // finishes its current sleep.
  void Stop();
  bool IsRunning() const noexcept { return running_.load(std::memory_order_acquire); }

 private:
  void Run();

  const IClock& clock_;
  std::atomic<bool> running_{false};
  // Guards only the handle, so two stops never both wait for one thread.
  std::mutex mutex_;
  std::thread thread_;
  std::string app_name_;
  std::string session_id_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<IGpuBackend> backend_;
  std::string sampler_name_;
  std::int32_t interval_ms_ = 0;
};

}  // namespace kovra
