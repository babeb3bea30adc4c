#include "runtime/runtime.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "collectors/cuda_collector.h"
#include "logging/console.h"
#include "logging/logger.h"
#include "logging/record_format.h"
#include "monitor/monitor.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "profiling/call_stack.h"
#include "runtime/nvtx_capture.h"
#include "runtime/run_info.h"
#include "runtime/session_id.h"
#include "runtime/wall_clock.h"

namespace kovra {
namespace {

// Atomic only so that the collector thread's reads are well defined; the
// ordering itself comes from Init and Shutdown (see runtime.h).
constinit std::atomic<Runtime*> g_runtime{nullptr};

// Destroys a runtime still installed when the process ends: its sampler
// thread is joined and its files are flushed and closed. Registered at the
// first install, so it runs before the destructors of objects that existed
// when the module was loaded, and after the monitor's own exit handler (which
// InitMonitor registers later), so no collector thread reads the runtime while
// it goes. No records are written.
void EndSessionAtExit() {
  StopNvtxCapture();
  delete g_runtime.exchange(nullptr, std::memory_order_acq_rel);
}

// A child forked during a session (a data loader, say) must neither write the
// lines the parent had buffered nor close the parent's session with its own
// records: it starts with no session, and the session objects, whose threads
// and locks were the parent's, are left alone rather than destroyed. A child
// that calls init starts a session of its own.
void ForgetSessionInForkedChild() {
  monitor::AbandonInForkedChild();
  [[maybe_unused]] static Runtime* abandoned = nullptr;  // reachable, never used
  abandoned = g_runtime.exchange(nullptr, std::memory_order_acq_rel);
}

// The monitor's collector and sample sink write for the installed runtime.
const monitor::MonitorSession* InstalledSession() noexcept { return CurrentRuntime(); }

void InstallRuntime(std::unique_ptr<Runtime> runtime) {
  static std::once_flag exit_handler;
  std::call_once(exit_handler, [] {
    std::atexit(&EndSessionAtExit);
    RunInForkedChild(&ForgetSessionInForkedChild);
    monitor::SetMonitorSessionSource(&InstalledSession);
  });
  delete g_runtime.exchange(runtime.release(), std::memory_order_acq_rel);
}

SystemEvent MakeSystemEvent(Runtime& runtime, std::string name) {
  SystemEvent event;
  event.pid = CurrentProcessId();
  event.app = runtime.AppName();
  event.session_id = runtime.SessionId();
  event.name = std::move(name);
  event.ts_ns = WallClockNs();
  event.host = runtime.SampleHost();
  event.devices = runtime.SampleDevices();
  return event;
}

RunInfoEvent MakeRunInfo(const Runtime& session, const RankInfo& rank) {
  RunInfoEvent event;
  event.pid = CurrentProcessId();
  event.app = session.AppName();
  event.session_id = session.SessionId();
  event.rank = rank.rank;
  event.world_size = rank.world_size;
  event.local_rank = rank.local_rank;
  event.host = HostName();
  event.run_id = rank.run_id;
  // Back to back, so the pair says where one clock stood against the other.
  event.realtime_ns = WallClockNs();
  event.steady_ns = SteadyNowNs();
  event.ts_ns = event.realtime_ns;
  return event;
}

// The closing account of the session: lines that reached the files per record
// type and records lost per cause. The collector has ended and the device and
// scope files are closed, so their last flush is in the figures; the closing
// shutdown lines are not counted, as the summary itself is not.
SessionSummaryEvent MakeSessionSummary(Runtime& session) {
  SessionSummaryEvent summary;
  summary.pid = CurrentProcessId();
  summary.app = session.AppName();
  summary.session_id = session.SessionId();
  summary.ts_ns = WallClockNs();
  summary.written = session.GetLogger()->WrittenCounts();
  std::erase_if(summary.written, [](const auto& count) { return count.first == RecordTypeName(RecordType::kShutdown); });
  const LossCounts now = CurrentLosses();
  for (std::size_t i = 0; i < kLossSourceCount; ++i) summary.lost[i] = now[i] - session.LossBaseline()[i];
  return summary;
}

}  // namespace

Runtime::Runtime(std::string app_name, std::string session_id)
    : app_name_(std::move(app_name)),
      session_id_(std::move(session_id)),
      logger_(std::make_shared<Logger>()),
      host_metrics_(std::make_unique<HostMetricsCollector>()),
      cuda_devices_(std::make_unique<nvidia::CudaCollector>()),
      loss_baseline_(CurrentLosses()) {}

Runtime::~Runtime() = default;

DeviceSnapshot Runtime::SampleDevices() const {
  return backend_ ? backend_->SampleDevices() : DeviceSnapshot{};
}

Runtime* CurrentRuntime() noexcept { return g_runtime.load(std::memory_order_acquire); }

bool Init(const InitOptions& options, BackendSelector select_backend) {
  InitOptions& active = ActiveOptions();
  active = options;
  SetDebugOutput(active.enable_debug_output);
  LogInfo(kInfoPrefix, "Initializing...");

  if (CurrentRuntime() != nullptr) {
    LogInfo(kInfoPrefix, "Runtime already exists, shutting down first...");
    Shutdown();
  }

  auto runtime = std::make_unique<Runtime>(EffectiveAppName(active.app_name), GenerateSessionId());
  const std::optional<RankInfo> rank = DetectRank();
  const std::optional<std::int32_t> rank_number = rank ? std::optional(rank->rank) : std::nullopt;
  const std::string base_path = BaseLogPath(active, runtime->AppName(), rank_number);
  LogInfo(kInfoPrefix, "Opening log file: ", base_path);
  if (!runtime->GetLogger()->Open(MakeLoggerOptions(active, runtime->AppName(), rank_number))) {
    LogError(kErrorPrefix, "Failed to open logger at: ", base_path);
    return false;
  }

  InstallRuntime(std::move(runtime));
  Runtime& session = *CurrentRuntime();

  SetInterpreterStacks(active.python_stacks);
  LogInfo(kInfoPrefix, "Initializing Monitor (CUPTI)...");
  monitor::InitMonitor(MakeMonitorOptions(active));
  LogInfo(kInfoPrefix, "Starting Monitor...");
  monitor::StartMonitor();
  LogInfo(kInfoPrefix, "Monitor started");

  std::string reason;
  session.SetBackend(select_backend(active.backend, reason));
  if (!session.Backend()) LogError(kErrorPrefix, "Failed to initialize GPU backend: ", reason);

  InitEvent init;
  init.pid = CurrentProcessId();
  init.app = session.AppName();
  init.session_id = session.SessionId();
  init.log_path = base_path;
  init.ts_ns = WallClockNs();
  init.host = session.SampleHost();
  init.devices = session.SampleDevices();
  if (active.backend == BackendKind::Auto || active.backend == BackendKind::Nvidia) {
    init.cuda_static_devices = session.CollectCudaDevices();
  }
  session.GetLogger()->LogInit(init);
  if (rank) session.GetLogger()->LogRunInfo(MakeRunInfo(session, *rank));
  session.MarkRecordsStarted();
  if (active.capture_nvtx) StartNvtxCapture();

  if (active.sampling_auto_start) {
    session.GetLogger()->LogSystemStart(MakeSystemEvent(session, "sampling_start"));
    if (active.system_sample_rate_ms > 0 && session.Backend()) {
      session.Sampler().Start(session.AppName(), session.SessionId(), session.GetLogger(), session.Backend(),
                              active.system_sample_rate_ms, session.AppName());
    }
  }

  LogInfo(kInfoPrefix, "Initialization complete!");
  return true;
}

void Shutdown() {
  // Before the monitor goes: a range's callbacks notify it and read the
  // runtime, and other threads may be inside one.
  StopNvtxCapture();
  // The collector thread has drained the ring and ended when these return.
  monitor::StopMonitor();
  monitor::ShutdownMonitor();
  Runtime* session = CurrentRuntime();
  if (session == nullptr) return;

  session->Sampler().Stop();
  if (ActiveOptions().sampling_auto_start && session->Backend()) {
    session->GetLogger()->LogSystemStop(MakeSystemEvent(*session, "sampling_end"));
  }

  ShutdownEvent event;
  event.pid = CurrentProcessId();
  event.app = session->AppName();
  event.session_id = session->SessionId();
  event.ts_ns = WallClockNs();
  // The summary comes last, so that it counts what the final flushes did: the
  // device and scope files end first, then what the system file holds so far
  // is written out.
  Logger& logger = *session->GetLogger();
  logger.FinishDataChannels(event);
  logger.FlushSystem();
  const SessionSummaryEvent summary = MakeSessionSummary(*session);
  const std::string system_file = logger.SystemFileName();
  if (!logger.FinishSystemChannel(summary, event)) {
    // The file that should say what was lost failed itself: say it here, with
    // the summary, whatever the debug switch says.
    std::string line;
    FormatSessionSummaryLine(line, summary);
    LogErrorAlways(kErrorPrefix, "The session summary could not be written to ", system_file, ": ", line);
  }
  logger.Close();

  delete g_runtime.exchange(nullptr, std::memory_order_acq_rel);
  LogInfo(kInfoPrefix, "Shutdown complete!");
}

void SystemStart(const std::string& name) {
  Runtime* session = CurrentRuntime();
  if (session == nullptr || !session->GetLogger()) return;
  session->GetLogger()->LogSystemStart(MakeSystemEvent(*session, name));
  const std::int32_t rate_ms = ActiveOptions().system_sample_rate_ms;
  if (rate_ms > 0 && session->Backend()) {
    session->Sampler().Start(session->AppName(), session->SessionId(), session->GetLogger(), session->Backend(),
                             rate_ms, name);
  }
}

void SystemStop(const std::string& name) {
  Runtime* session = CurrentRuntime();
  if (session == nullptr || !session->GetLogger()) return;
  session->Sampler().Stop();
  session->GetLogger()->LogSystemStop(MakeSystemEvent(*session, name));
}

}  // namespace kovra
