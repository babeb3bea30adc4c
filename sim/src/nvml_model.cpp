#include "nvml_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "callbacks.h"
#include "kovra_sim/control.h"
#include "state.h"

namespace kovra::sim {
namespace {

// nvmlReturn_t values the model answers with.
constexpr int kSuccess = 0;
constexpr int kUninitialized = 1;
constexpr int kInvalidArgument = 2;
constexpr int kNotSupported = 3;
constexpr int kDriverNotLoaded = 9;
constexpr int kLibraryNotFound = 12;
constexpr int kGpuIsLost = 15;
// Clocks event reason bits.
constexpr unsigned long long kSwPowerCap = 0x4;
constexpr unsigned long long kSwThermalSlowdown = 0x20;

PowerModel DefaultModel(unsigned index) {
  PowerModel p;
  if (index % 2 == 1) {
    // A smaller board: less power, a tighter limit, less thermal mass.
    p.idle_mw = 25000;
    p.busy_mw = 160000;
    p.power_limit_mw = 180000;
    p.c_per_watt = 0.3;
    p.tau_ms = 1200.0;
    p.clk_sm_mhz = 1650;
    p.clk_mem_mhz = 6000;
    p.mem_busy_percent = 55;
  }
  p.energy_start_mj = 1000000ULL * (index + 1);
  return p;
}

struct Busy {
  std::uint64_t start = 0, end = 0;
  double occupancy = 0;
};
struct Copy {
  std::uint64_t start = 0, end = 0, bytes = 0;
  bool to_device = false;
};

struct DeviceModel {
  PowerModel params;
  // The state below is the state at this time; 0 until the first reading,
  // which starts the model (the device clock is not read before: a test may
  // still set it, and a reading would keep it from going back).
  std::uint64_t at_ns = 0;
  double energy_mj = 0;
  double temp_c = 0;
  std::deque<Busy> kernels;
  std::deque<Copy> copies;
  std::set<std::string> unsupported;
  bool lost = false;

  void Start(const PowerModel& p) {
    params = p;
    at_ns = 0;
    energy_mj = static_cast<double>(p.energy_start_mj);
    temp_c = p.ambient_c;
    kernels.clear();
    copies.clear();
  }

  double OccupancyAt(std::uint64_t a, std::uint64_t b) const {
    double occupancy = 0;
    for (const Busy& k : kernels) {
      if (k.start <= a && k.end >= b) occupancy += k.occupancy;
    }
    return std::min(occupancy, 1.0);
  }
  double DemandMw(double occupancy) const {
    return params.idle_mw + (static_cast<double>(params.busy_mw) - params.idle_mw) * occupancy;
  }
  double PowerMw(double occupancy) const {
    return std::min(DemandMw(occupancy), static_cast<double>(params.power_limit_mw));
  }

  // Integrates power and temperature from at_ns to `now`, piece by piece
  // between the kernels' start and end times.
  void Advance(std::uint64_t now) {
    if (at_ns == 0) at_ns = now;
    if (now <= at_ns) return;
    std::vector<std::uint64_t> cuts{at_ns, now};
    for (const Busy& k : kernels) {
      if (k.start > at_ns && k.start < now) cuts.push_back(k.start);
      if (k.end > at_ns && k.end < now) cuts.push_back(k.end);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      const double power = PowerMw(OccupancyAt(cuts[i], cuts[i + 1]));
      const double seconds = static_cast<double>(cuts[i + 1] - cuts[i]) * 1e-9;
      energy_mj += power * seconds;
      const double target = params.ambient_c + params.c_per_watt * power / 1000.0;
      temp_c = target + (temp_c - target) * std::exp(-seconds * 1000.0 / std::max(params.tau_ms, 1e-3));
    }
    at_ns = now;
    // What neither the integration nor the utilisation window needs again.
    const std::uint64_t window = std::uint64_t{params.utilisation_window_ms} * 1000000;
    const std::uint64_t keep_from = now > window ? now - window : 0;
    std::erase_if(kernels, [&](const Busy& k) { return k.end < keep_from; });
    std::erase_if(copies, [&](const Copy& c) { return c.end < keep_from; });
  }

  // Share of [now - window, now] that some kernel was running.
  double BusyShare(std::uint64_t now) const {
    const std::uint64_t window = std::max<std::uint64_t>(std::uint64_t{params.utilisation_window_ms} * 1000000, 1);
    const std::uint64_t from = now > window ? now - window : 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const Busy& k : kernels) {
      const std::uint64_t a = std::max(k.start, from), b = std::min(k.end, now);
      if (a < b) spans.emplace_back(a, b);
    }
    std::sort(spans.begin(), spans.end());
    std::uint64_t busy = 0, reach = from;
    for (auto [a, b] : spans) {
      a = std::max(a, reach);
      if (b > a) {
        busy += b - a;
        reach = b;
      }
    }
    return static_cast<double>(busy) / static_cast<double>(now - from > 0 ? now - from : 1);
  }

  unsigned PcieKbs(std::uint64_t now, bool to_device) const {
    const std::uint64_t window = std::max<std::uint64_t>(std::uint64_t{params.utilisation_window_ms} * 1000000, 1);
    const std::uint64_t from = now > window ? now - window : 0;
    double bytes = 0;
    for (const Copy& c : copies) {
      if (c.to_device != to_device || c.end <= from || c.start >= now) continue;
      const std::uint64_t a = std::max(c.start, from), b = std::min(c.end, now);
      bytes += static_cast<double>(c.bytes) * static_cast<double>(b - a) / static_cast<double>(c.end - c.start);
    }
    return static_cast<unsigned>(bytes / 1000.0 / (static_cast<double>(now - from) * 1e-9));
  }
};

struct Model {
  std::mutex mu;
  std::vector<DeviceModel> devices;
  bool present = true;
  int references = 0;
  std::uint64_t inits = 0, shutdowns = 0;
  std::map<std::pair<std::string, int>, std::uint64_t> calls;  // (entry, device) -> calls
};

Model& TheModel() {
  static auto* model = new Model();  // never destroyed: the machine outlives every static
  return *model;
}

bool ValidLocked(const Model& model, int device) {
  return device >= 0 && static_cast<std::size_t>(device) < model.devices.size();
}

}  // namespace

namespace nvml {

void ResetLocked(unsigned device_count) {
  Model& model = TheModel();
  std::lock_guard lock(model.mu);
  model.devices.assign(device_count, DeviceModel{});
  for (unsigned i = 0; i < device_count; ++i) model.devices[i].Start(DefaultModel(i));
  model.calls.clear();
}

void RecordKernelLocked(int physical, std::uint64_t start_ns, std::uint64_t end_ns, double occupancy) {
  Model& model = TheModel();
  std::lock_guard lock(model.mu);
  if (!ValidLocked(model, physical)) return;
  // No reading of the clock here: Advance integrates the kernel from
  // whichever of its start and the last reading comes later.
  model.devices[static_cast<std::size_t>(physical)].kernels.push_back(Busy{start_ns, end_ns, occupancy});
}

void RecordCopyLocked(int physical, std::uint64_t start_ns, std::uint64_t end_ns, std::uint64_t bytes,
                      bool to_device) {
  Model& model = TheModel();
  std::lock_guard lock(model.mu);
  if (!ValidLocked(model, physical)) return;
  model.devices[static_cast<std::size_t>(physical)].copies.push_back(Copy{start_ns, end_ns, bytes, to_device});
}

int Begin(const char* entry, int device) {
  Model& model = TheModel();
  {
    std::lock_guard lock(model.mu);
    ++model.calls[{entry, device}];
  }
  if (auto injected = Faults::Take(entry)) return *injected;
  std::lock_guard lock(model.mu);
  if (model.references <= 0) return kUninitialized;
  if (device < 0) return kSuccess;
  if (!ValidLocked(model, device)) return kInvalidArgument;
  const DeviceModel& d = model.devices[static_cast<std::size_t>(device)];
  if (d.lost) return kGpuIsLost;
  if (d.unsupported.count(entry) != 0) return kNotSupported;
  return kSuccess;
}

int Init() {
  Model& model = TheModel();
  {
    std::lock_guard lock(model.mu);
    ++model.calls[{"nvmlInit", -1}];
  }
  if (auto injected = Faults::Take("nvmlInit")) return *injected;
  std::lock_guard lock(model.mu);
  if (!model.present) return kLibraryNotFound;
  if (NoDriver()) return kDriverNotLoaded;
  ++model.references;
  ++model.inits;
  return kSuccess;
}

int Shutdown() {
  Model& model = TheModel();
  {
    std::lock_guard lock(model.mu);
    ++model.calls[{"nvmlShutdown", -1}];
  }
  if (auto injected = Faults::Take("nvmlShutdown")) return *injected;
  std::lock_guard lock(model.mu);
  if (model.references <= 0) return kUninitialized;
  --model.references;
  ++model.shutdowns;
  return kSuccess;
}

unsigned DeviceCount() {
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  return static_cast<unsigned>(m.physical_devices_.size());
}

std::string Name(int device) {
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (device < 0 || static_cast<std::size_t>(device) >= m.physical_devices_.size()) return {};
  return m.physical_devices_[static_cast<std::size_t>(device)].config.name;
}

std::string Uuid(int device) {
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  if (device < 0 || static_cast<std::size_t>(device) >= m.physical_devices_.size()) return {};
  const auto& bytes = m.physical_devices_[static_cast<std::size_t>(device)].uuid;
  std::string text = "GPU-";
  char hex[3];
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) text.push_back('-');
    std::snprintf(hex, sizeof hex, "%02x", bytes[k]);
    text += hex;
  }
  return text;
}

unsigned PciBus(int device) { return static_cast<unsigned>(device + 1); }

Reading Read(int device) {
  Machine& m = Machine::Get();
  std::lock_guard machine_lock(m.mu_);
  unsigned long long used = 0, total = 0;
  if (device >= 0 && static_cast<std::size_t>(device) < m.physical_devices_.size()) {
    total = m.physical_devices_[static_cast<std::size_t>(device)].config.total_global_mem;
    for (const auto& [base, a] : m.allocations_) {
      const bool on_device = a.kind == MemoryKind::kDevice || a.kind == MemoryKind::kManaged;
      if (on_device && a.device >= 0 && static_cast<std::size_t>(a.device) < m.devices_.size() &&
          m.devices_[static_cast<std::size_t>(a.device)].physical == device) {
        used += a.size;
      }
    }
  }
  Model& model = TheModel();
  std::lock_guard lock(model.mu);
  Reading r;
  if (!ValidLocked(model, device)) return r;
  DeviceModel& d = model.devices[static_cast<std::size_t>(device)];
  const std::uint64_t now = NowNs();
  d.Advance(now);
  const double occupancy = d.OccupancyAt(now, now);
  const double demand = d.DemandMw(occupancy);
  const double power = d.PowerMw(occupancy);
  double clock = d.params.clk_sm_mhz;
  if (demand > power) {
    clock *= power / demand;
    r.reasons |= kSwPowerCap;
  }
  if (d.temp_c >= d.params.slowdown_c) {
    clock *= 0.8;
    r.reasons |= kSwThermalSlowdown;
  }
  r.power_mw = static_cast<unsigned>(std::lround(power));
  r.energy_mj = static_cast<unsigned long long>(d.energy_mj);
  r.temp_c = static_cast<unsigned>(std::lround(std::max(d.temp_c, 0.0)));
  r.clk_sm = static_cast<unsigned>(std::lround(clock));
  r.clk_gfx = r.clk_sm;
  r.clk_mem = d.params.clk_mem_mhz;
  const double busy = d.BusyShare(now);
  r.util_gpu = static_cast<unsigned>(std::lround(busy * 100.0));
  r.util_mem = static_cast<unsigned>(std::lround(busy * d.params.mem_busy_percent));
  r.total_bytes = total;
  r.used_bytes = std::min(used, total);
  r.pcie_rx_kbs = d.PcieKbs(now, true);
  r.pcie_tx_kbs = d.PcieKbs(now, false);
  return r;
}

}  // namespace nvml

PowerModel GetPowerModel(int device) {
  Model& model = TheModel();
  std::lock_guard lock(model.mu);
  return ValidLocked(model, device) ? model.devices[static_cast<std::size_t>(device)].params : PowerModel{};
}

void SetPowerModel(int device, const PowerModel& params) {
  Model& model = TheModel();
  std::lock_guard lock(model.mu);
  if (ValidLocked(model, device)) model.devices[static_cast<std::size_t>(device)].Start(params);
}

void SetNvmlPresent(bool present) {
  Model& model = TheModel();
  std::lock_guard lock(model.mu);
  model.present = present;
}

void SetNvmlUnsupported(int device, std::string_view entry_point, bool unsupported) {
  Model& model = TheModel();
  std::lock_guard lock(model.mu);
  if (!ValidLocked(model, device)) return;
  auto& set = model.devices[static_cast<std::size_t>(device)].unsupported;
  if (unsupported) {
    set.emplace(entry_point);
  } else {
    set.erase(std::string(entry_point));
  }
}

void LoseNvmlDevice(int device) {
  Model& model = TheModel();
  std::lock_guard lock(model.mu);
  if (ValidLocked(model, device)) model.devices[static_cast<std::size_t>(device)].lost = true;
}

NvmlReading ReadNvml(int device) {
  const nvml::Reading r = nvml::Read(device);
  NvmlReading out;
  out.power_mw = r.power_mw;
  out.energy_mj = r.energy_mj;
  out.temp_c = r.temp_c;
  out.clk_sm_mhz = r.clk_sm;
  out.power_capped = (r.reasons & kSwPowerCap) != 0;
  out.thermal_slowdown = (r.reasons & kSwThermalSlowdown) != 0;
  out.util_gpu = r.util_gpu;
  out.used_bytes = r.used_bytes;
  return out;
}

std::uint64_t NvmlCallCount(std::string_view entry_point, int device) {
  Model& model = TheModel();
  std::lock_guard lock(model.mu);
  std::uint64_t count = 0;
  for (const auto& [key, calls] : model.calls) {
    if (key.first == entry_point && (device < 0 || key.second == device)) count += calls;
  }
  return count;
}

NvmlLifecycle NvmlLifecycleCounts() {
  Model& model = TheModel();
  std::lock_guard lock(model.mu);
  return NvmlLifecycle{model.inits, model.shutdowns, model.references};
}

}  // namespace kovra::sim
