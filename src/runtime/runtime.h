#pragma once
// The recording session: one process-wide Runtime, installed by Init and
// destroyed by Shutdown.
//
// The singleton has no lock. Everything but the monitor's collector thread
// reaches it from Python with the interpreter's lock held, which orders Init,
// Shutdown, scopes and system periods. The collector thread is safe by order:
// Init installs the runtime before it starts the monitor, and Shutdown ends
// the monitor before it destroys the runtime. A process that ends without
// Shutdown destroys the runtime from its exit handling, writing no shutdown
// record.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "collectors/host_metrics_collector.h"
#include "collectors/system_collector.h"
#include "logging/device_info.h"
#include "logging/host_sample.h"
#include "logging/losses.h"
#include "monitor/monitor_session.h"
#include "runtime/gpu_backend.h"
#include "runtime/options.h"
#include "runtime/system_sampler.h"

namespace kovra {

class Logger;

// The monitor writes for the installed runtime through its session interface.
class Runtime final : public monitor::MonitorSession {
 public:
  // A new session: its logger not yet opened, no backend, the sampler idle.
  Runtime(std::string app_name, std::string session_id);
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::string& AppName() const noexcept override { return app_name_; }
  const std::string& SessionId() const noexcept override { return session_id_; }
  const std::shared_ptr<Logger>& GetLogger() const noexcept override { return logger_; }
  const std::shared_ptr<IGpuBackend>& Backend() const noexcept { return backend_; }
  void SetBackend(std::shared_ptr<IGpuBackend> backend) noexcept { backend_ = std::move(backend); }
  SystemSampler& Sampler() noexcept { return sampler_; }

  // Loss counts when the session began; the session's losses are what the
  // counters gained since.
  const LossCounts& LossBaseline() const noexcept override { return loss_baseline_; }
  // Set once the init record is written: loss reports come after it.
  bool RecordsStarted() const noexcept override { return records_started_.load(std::memory_order_acquire); }
  void MarkRecordsStarted() noexcept { records_started_.store(true, std::memory_order_release); }

  // A fresh host reading; moves the processor-load baseline.
  HostSample SampleHost() { return host_metrics_->Sample(); }
  // The backend's latest device samples; empty without a backend.
  DeviceSnapshot SampleDevices() const;
  std::vector<CudaStaticDeviceInfo> CollectCudaDevices() { return cuda_devices_->Collect(); }

 private:
  std::string app_name_;
  std::string session_id_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<IGpuBackend> backend_;
  std::unique_ptr<HostMetricsCollector> host_metrics_;
  std::unique_ptr<ISystemCollector<CudaStaticDeviceInfo>> cuda_devices_;
  LossCounts loss_baseline_;
  std::atomic<bool> records_started_{false};
  // Last member: destroyed first, so its thread ends before the rest goes.
  SystemSampler sampler_;
};

// The installed runtime, or null.
Runtime* CurrentRuntime() noexcept;

// Picks the telemetry backend for `init`; tests substitute their own.
using BackendSelector = std::shared_ptr<IGpuBackend> (*)(BackendKind kind, std::string& reason);

// Starts a session, shutting down a running one first. False only when the
// logger refuses to open. Throws std::system_error or std::bad_alloc when a
// thread or memory cannot be had.
bool Init(const InitOptions& options, BackendSelector select_backend = &SelectGpuBackend);
// Ends the session with its closing records; nothing without one.
void Shutdown();

// Mark a named measurement period; nothing without a session.
void SystemStart(const std::string& name);
void SystemStop(const std::string& name);

}  // namespace kovra
