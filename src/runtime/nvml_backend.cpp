#include "runtime/nvml_backend.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "logging/console.h"
#include "platform/shared_library.h"
#include "platform/thread_object.h"
#include "runtime/nvml_api.h"

namespace kovra {
namespace {

constexpr std::string_view kInfoPrefix = "[KOVRA] ";
constexpr std::string_view kErrorPrefix = "[KOVRA-ERROR] ";

// The loaded library and its entry points, shared by every backend of the
// process: initialised when the first backend needs it, shut down and
// unloaded when the last one lets go.
class NvmlLibrary {
 public:
  static std::shared_ptr<NvmlLibrary> Acquire(std::string& error) {
    static std::mutex mutex;
    static std::weak_ptr<NvmlLibrary> current;
    std::lock_guard lock(mutex);
    if (auto library = current.lock()) return library;
    std::unique_ptr<SharedLibrary> code = SharedLibrary::Open(GpuManagementLibraryName(), error);
    if (!code) return nullptr;
    auto library = std::shared_ptr<NvmlLibrary>(new NvmlLibrary(std::move(code)));
    if (!library->Resolve(error)) return nullptr;
    const nvmlReturn_t result = library->init();
    if (result != NVML_SUCCESS) {
      error = std::string("nvmlInit_v2 failed: ") + library->Text(result);
      library->initialised_ = false;
      return nullptr;
    }
    current = library;
    return library;
  }

  ~NvmlLibrary() {
    if (initialised_) shutdown();
  }

  const char* Text(nvmlReturn_t result) const {
    const char* text = error_string != nullptr ? error_string(result) : nullptr;
    return text != nullptr ? text : "unknown NVML result";
  }

  decltype(&nvmlInit_v2) init = nullptr;
  decltype(&nvmlShutdown) shutdown = nullptr;
  decltype(&nvmlErrorString) error_string = nullptr;
  decltype(&nvmlDeviceGetCount_v2) get_count = nullptr;
  decltype(&nvmlDeviceGetHandleByIndex_v2) get_handle = nullptr;
  decltype(&nvmlDeviceGetName) get_name = nullptr;
  decltype(&nvmlDeviceGetUUID) get_uuid = nullptr;
  decltype(&nvmlDeviceGetPciInfo_v3) get_pci = nullptr;
  decltype(&nvmlDeviceGetMemoryInfo_v2) get_memory = nullptr;
  decltype(&nvmlDeviceGetUtilizationRates) get_utilization = nullptr;
  decltype(&nvmlDeviceGetTemperature) get_temperature = nullptr;
  decltype(&nvmlDeviceGetPowerUsage) get_power = nullptr;
  decltype(&nvmlDeviceGetTotalEnergyConsumption) get_energy = nullptr;
  decltype(&nvmlDeviceGetClockInfo) get_clock = nullptr;
  decltype(&nvmlDeviceGetCurrentClocksEventReasons) get_reasons = nullptr;
  decltype(&nvmlDeviceGetPcieThroughput) get_pcie = nullptr;

 private:
  explicit NvmlLibrary(std::unique_ptr<SharedLibrary> code) : code_(std::move(code)) {}

  template <typename Fn>
  bool Bind(Fn& fn, const char* name, std::string& error) {
    fn = reinterpret_cast<Fn>(code_->Symbol(name));
    if (fn == nullptr) error = std::string("the library has no ") + name;
    return fn != nullptr;
  }

  bool Resolve(std::string& error) {
    initialised_ = false;
    return Bind(init, "nvmlInit_v2", error) && Bind(shutdown, "nvmlShutdown", error) &&
           Bind(error_string, "nvmlErrorString", error) && Bind(get_count, "nvmlDeviceGetCount_v2", error) &&
           Bind(get_handle, "nvmlDeviceGetHandleByIndex_v2", error) && Bind(get_name, "nvmlDeviceGetName", error) &&
           Bind(get_uuid, "nvmlDeviceGetUUID", error) && Bind(get_pci, "nvmlDeviceGetPciInfo_v3", error) &&
           Bind(get_memory, "nvmlDeviceGetMemoryInfo_v2", error) &&
           Bind(get_utilization, "nvmlDeviceGetUtilizationRates", error) &&
           Bind(get_temperature, "nvmlDeviceGetTemperature", error) &&
           Bind(get_power, "nvmlDeviceGetPowerUsage", error) &&
           Bind(get_energy, "nvmlDeviceGetTotalEnergyConsumption", error) &&
           Bind(get_clock, "nvmlDeviceGetClockInfo", error) &&
           Bind(get_reasons, "nvmlDeviceGetCurrentClocksEventReasons", error) &&
           Bind(get_pcie, "nvmlDeviceGetPcieThroughput", error) && (initialised_ = true);
  }

  std::unique_ptr<SharedLibrary> code_;  // declared first: unloaded last
  bool initialised_ = false;
};

// The sampled figures, one bit each in a device's "not supported" set.
enum Field : std::uint32_t {
  kMemory, kUtilization, kTemperature, kPower, kEnergy, kClockGraphics, kClockSm, kClockMemory,
  kClockReasons, kPcieRx, kPcieTx,
};

bool SameUuid(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// Every round any backend of the process publishes gets a number of its own,
// so that the round a thread remembers (below) is never taken for another
// backend's, nor for a later one of the same backend.
constinit std::atomic<std::uint64_t> g_last_round_number{0};

// The round the calling thread took last, and its number.
struct TakenRound {
  std::uint64_t number = 0;
  DeviceSnapshot snapshot;
};

class NvmlBackend final : public IGpuBackend {
 public:
  NvmlBackend(std::int32_t rate_ms, std::vector<std::string> cuda_uuids)
      : rate_(std::chrono::milliseconds(rate_ms)), cuda_uuids_(std::move(cuda_uuids)) {}

  ~NvmlBackend() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Starts the thread; returns once it has a first snapshot or has given up.
  bool Start(std::string& reason) {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return state_ != State::kStarting; });
    if (state_ == State::kFailed) reason = failure_;
    return state_ == State::kRunning;
  }

  // Runs on the program's threads for every scope line. A round lasts for
  // many lines (a tenth of a second at the default rate), so each thread
  // remembers the round it took last: while that is still the latest, a line
  // costs one atomic load and one reference count, and the lock is taken
  // once per thread and round, not twice per scope by every thread. The
  // round's text was formatted by the sampling thread when it made it.
  DeviceSnapshot SampleDevices() override {
    TakenRound& taken = ThreadObject<TakenRound>();
    if (taken.number != published_number_.load(std::memory_order_acquire)) {
      std::lock_guard lock(published_mutex_);
      taken.snapshot = published_;
      taken.number = published_number_.load(std::memory_order_relaxed);
    }
    return taken.snapshot;
  }

 private:
  enum class State { kStarting, kRunning, kFailed };

  struct Device {
    nvmlDevice_t handle = nullptr;
    DeviceSample identity;  // id, name, uuid, vendor, pci_bus
    std::uint32_t unsupported = 0;
    bool lost = false;
  };

  void Fail(std::string why) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(why);
    state_ = State::kFailed;
    wake_.notify_all();
  }

  void Run() {
    std::string error;
    library_ = NvmlLibrary::Acquire(error);
    if (!library_) {
      LogInfo(kInfoPrefix, "NVML not used: ", error);
      Fail({});
      return;
    }
    Enumerate();
    if (devices_.empty()) {
      library_.reset();
      Fail("NVIDIA telemetry not available (NVML lists no device that CUDA sees).");
      return;
    }
    auto deadline = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    for (;;) {
      lock.unlock();
      Publish();
      lock.lock();
      if (state_ == State::kStarting) {
        state_ = State::kRunning;
        wake_.notify_all();
      }
      // Fixed rate: a slow round does not make later ones drift; a round that
      // overran its period is followed by the next at once, not by several.
      deadline += rate_;
      const auto now = std::chrono::steady_clock::now();
      if (deadline < now) deadline = now;
      if (wake_.wait_until(lock, deadline, [this] { return stop_; })) break;
    }
    lock.unlock();
    library_.reset();  // the last backend shuts the library down
  }

  // One round: every device sampled and the round's JSON formatted, with no
  // lock held; then the round replaces the published one in one pointer swap.
  // A reader that still holds the previous round keeps it alive until its
  // line is written; whoever lets go of it last frees it, once per round.
  // No record is lost when a round cannot be made (no memory): the lines
  // keep carrying the previous round, and nothing leaves the thread.
  void Publish() noexcept {
    try {
      std::vector<DeviceSample> samples;
      samples.reserve(devices_.size());
      for (Device& device : devices_) samples.push_back(Sample(device));
      DeviceSnapshot round(std::move(samples));
      {
        std::lock_guard lock(published_mutex_);
        std::swap(published_, round);
        published_number_.store(g_last_round_number.fetch_add(1, std::memory_order_relaxed) + 1,
                                std::memory_order_release);
      }
    } catch (...) {
    }
  }

  void Enumerate() {
    unsigned int count = 0;
    if (library_->get_count(&count) != NVML_SUCCESS) return;
    for (unsigned int index = 0; index < count; ++index) {
      Device device;
      if (library_->get_handle(index, &device.handle) != NVML_SUCCESS) continue;
      char text[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
      if (library_->get_uuid(device.handle, text, sizeof text) != NVML_SUCCESS) continue;
      text[sizeof text - 1] = '\0';
      const std::string uuid = text;
      const auto cuda = std::find_if(cuda_uuids_.begin(), cuda_uuids_.end(),
                                     [&](const std::string& u) { return SameUuid(u, uuid); });
      if (cuda == cuda_uuids_.end()) continue;  // hidden from CUDA
      device.identity.id = static_cast<std::int32_t>(cuda - cuda_uuids_.begin());
      device.identity.uuid = uuid;
      device.identity.vendor = "NVIDIA";
      char name[NVML_DEVICE_NAME_V2_BUFFER_SIZE] = {};
      if (library_->get_name(device.handle, name, sizeof name) == NVML_SUCCESS) {
        name[sizeof name - 1] = '\0';
        device.identity.name = name;
      }
      nvmlPciInfo_t pci{};
      if (library_->get_pci(device.handle, &pci) == NVML_SUCCESS) {
        device.identity.pci_bus = static_cast<std::int32_t>(pci.bus);
      }
      devices_.push_back(std::move(device));
    }
    std::sort(devices_.begin(), devices_.end(),
              [](const Device& a, const Device& b) { return a.identity.id < b.identity.id; });
  }

  // One NVML query of one field: false when the figure is not there this
  // time. Remembers what the device does not support and when it is lost.
  template <typename Call>
  bool Query(Device& device, Field field, Call call) {
    if (device.lost || (device.unsupported & (1u << field)) != 0) return false;
    const nvmlReturn_t result = call();
    if (result == NVML_SUCCESS) return true;
    if (result == NVML_ERROR_NOT_SUPPORTED) {
      device.unsupported |= 1u << field;
    } else if (result == NVML_ERROR_GPU_IS_LOST) {
      device.lost = true;
      LogErrorAlways(kErrorPrefix, "GPU telemetry: device ", device.identity.id, " (", device.identity.uuid,
                     ") is lost; its later samples are marked lost and hold no figures.");
    } else {
      LogError(kErrorPrefix, "GPU telemetry: device ", device.identity.id, ": ", library_->Text(result));
    }
    return false;
  }

  DeviceSample Sample(Device& device) {
    DeviceSample s = device.identity;
    const nvmlDevice_t h = device.handle;
    NvmlLibrary& nvml = *library_;
    nvmlMemory_v2_t memory{};
    memory.version = nvmlMemory_v2;
    if (Query(device, kMemory, [&] { return nvml.get_memory(h, &memory); })) {
      s.total_mib = memory.total / kMiB;
      s.free_mib = memory.free / kMiB;
      s.used_mib = memory.used / kMiB;
    }
    nvmlUtilization_t utilization{};
    if (Query(device, kUtilization, [&] { return nvml.get_utilization(h, &utilization); })) {
      s.util_gpu = utilization.gpu;
      s.util_mem = utilization.memory;
    }
    unsigned int value = 0;
    if (Query(device, kTemperature, [&] { return nvml.get_temperature(h, NVML_TEMPERATURE_GPU, &value); })) {
      s.temp_c = value;
    }
    if (Query(device, kPower, [&] { return nvml.get_power(h, &value); })) s.power_mw = value;
    unsigned long long energy = 0;
    if (Query(device, kEnergy, [&] { return nvml.get_energy(h, &energy); })) s.energy_mj = energy;
    if (Query(device, kClockGraphics, [&] { return nvml.get_clock(h, NVML_CLOCK_GRAPHICS, &value); })) {
      s.clk_gfx = value;
    }
    if (Query(device, kClockSm, [&] { return nvml.get_clock(h, NVML_CLOCK_SM, &value); })) s.clk_sm = value;
    if (Query(device, kClockMemory, [&] { return nvml.get_clock(h, NVML_CLOCK_MEM, &value); })) s.clk_mem = value;
    unsigned long long reasons = 0;
    if (Query(device, kClockReasons, [&] { return nvml.get_reasons(h, &reasons); })) {
      s.throttle_pwr = (reasons & (nvmlClocksEventReasonSwPowerCap | nvmlClocksThrottleReasonHwPowerBrakeSlowdown)) != 0;
      s.throttle_therm =
          (reasons & (nvmlClocksEventReasonSwThermalSlowdown | nvmlClocksThrottleReasonHwThermalSlowdown)) != 0;
    }
    if (Query(device, kPcieRx, [&] { return nvml.get_pcie(h, NVML_PCIE_UTIL_RX_BYTES, &value); })) {
      s.pcie_rx_bw = value;
    }
    if (Query(device, kPcieTx, [&] { return nvml.get_pcie(h, NVML_PCIE_UTIL_TX_BYTES, &value); })) {
      s.pcie_tx_bw = value;
    }
    if (device.lost) {
      // Figures read before the loss in this round are dropped too: a lost
      // sample holds none.
      s = device.identity;
      s.lost = true;
    }
    return s;
  }

  const std::chrono::steady_clock::duration rate_;
  const std::vector<std::string> cuda_uuids_;
  std::thread thread_;
  // Only the sampling thread touches these two.
  std::shared_ptr<NvmlLibrary> library_;
  std::vector<Device> devices_;

  std::mutex mutex_;  // guards what follows
  std::condition_variable wake_;
  State state_ = State::kStarting;
  bool stop_ = false;
  std::string failure_;

  // The latest round. A mutex rather than std::atomic<std::shared_ptr>: the
  // standard library's atomic form here is a spin lock kept in the pointer's
  // low bit, which ThreadSanitizer cannot follow; the mutex is held only to
  // copy or swap one pointer, never while a round is sampled or formatted.
  // published_number_ is the round's number (g_last_round_number), changed
  // with it under the mutex and read without it by SampleDevices.
  std::mutex published_mutex_;
  DeviceSnapshot published_;
  std::atomic<std::uint64_t> published_number_{0};
};

}  // namespace

std::shared_ptr<IGpuBackend> StartNvmlBackend(std::int32_t rate_ms, std::vector<std::string> cuda_uuids,
                                              std::string& reason) {
  auto backend = std::make_shared<NvmlBackend>(std::max<std::int32_t>(rate_ms, 1), std::move(cuda_uuids));
  std::string why;
  if (backend->Start(why)) return backend;
  if (reason.empty()) reason = why;
  return nullptr;
}

}  // namespace kovra
