#include "runtime/system_sampler.h"

#include <system_error>
#include <utility>

#include "logging/logger.h"
#include "logging/losses.h"
#include "platform/process.h"
#include "runtime/gpu_backend.h"

namespace kovra {

SystemSampler::SystemSampler() noexcept : SystemSampler(SystemClock()) {}

SystemSampler::SystemSampler(const IClock& clock) noexcept : clock_(clock) {}

SystemSampler::~SystemSampler() {
  try {
    Stop();
  } catch (const std::system_error&) {
    // A join that fails leaves nothing a destructor could do better.
  }
}

void SystemSampler::Start(std::string app_name, std::string session_id, std::shared_ptr<Logger> logger,
                          std::shared_ptr<IGpuBackend> backend, std::int32_t interval_ms,
                          std::string sampler_name) {
  Stop();
  app_name_ = std::move(app_name);
  session_id_ = std::move(session_id);
  logger_ = std::move(logger);
  backend_ = std::move(backend);
  interval_ms_ = interval_ms;
  sampler_name_ = std::move(sampler_name);
  if (!logger_ || !backend_ || interval_ms_ <= 0) return;
  running_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  try {
    thread_ = std::thread(&SystemSampler::Run, this);
  } catch (...) {
    running_.store(false, std::memory_order_release);
    throw;
  }
}

void SystemSampler::Stop() {
  running_.store(false, std::memory_order_release);
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    worker = std::move(thread_);
  }
  if (!worker.joinable()) return;
  if (worker.get_id() == std::this_thread::get_id()) {
    worker.detach();
  } else {
    worker.join();
  }
}

void SystemSampler::Run() {
  const std::int64_t interval_ns = static_cast<std::int64_t>(interval_ms_) * 1'000'000;
  std::int64_t deadline = clock_.SteadyNowNs();
  if (!running_.load(std::memory_order_acquire)) return;
  const std::uint32_t pid = CurrentProcessId();
  do {
    deadline += interval_ns;
    try {
      SystemEvent sample;
      sample.pid = pid;
      sample.app = app_name_;
      sample.session_id = session_id_;
      sample.name = sampler_name_;
      sample.ts_ns = clock_.SystemTime100ns() * 100;
      sample.devices = backend_->SampleDevices();  // host figures stay zero
      logger_->LogSystemSample(sample);
    } catch (...) {
      // Nothing may leave the thread; a sample that cannot be built is lost.
      CountLoss(LossSource::kWrite);
    }
    clock_.SleepUntilSteadyNs(deadline);
  } while (running_.load(std::memory_order_acquire));
}

}  // namespace kovra
