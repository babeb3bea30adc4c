#include "state.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <unistd.h>

#include "host_blocks.h"
#include "nvml_model.h"
#include "platform/thread_object.h"

namespace kovra::sim {
namespace {

struct ThreadContexts {
  std::uint32_t generation = 0;
  std::vector<CUctx_st*> stack;
  int device = 0;
  std::uint64_t next_kernel_duration = 0;
  // The window of the next piece of work this thread schedules (collectives).
  bool placed = false;
  std::uint64_t placed_start = 0;
  std::uint64_t placed_end = 0;
};

ThreadContexts& Tls() {
  ThreadContexts& contexts = ThreadObject<ThreadContexts>();
  std::uint32_t g = Machine::Get().generation_.load(std::memory_order_acquire);
  if (contexts.generation != g) {
    contexts.stack.clear();
    contexts.device = 0;
    contexts.next_kernel_duration = 0;
    contexts.placed = false;
    contexts.generation = g;
  }
  return contexts;
}

}  // namespace

DeviceConfig DeviceConfig::ForComputeCapability(int major, int minor) {
  DeviceConfig d;
  d.major = major;
  d.minor = minor;
  struct Row {
    int major, minor, threads_per_sm, blocks_per_sm;
    std::size_t smem_per_sm, smem_optin;
    const char* chip;
  };
  // Limits of each generation as the CUDA programming guide lists them.
  static constexpr Row kRows[] = {
      {6, 0, 2048, 32, 65536, 49152, "gp100"},   {6, 1, 2048, 32, 98304, 49152, "gp102"},
      {7, 0, 2048, 32, 98304, 98304, "gv100"},   {7, 5, 1024, 16, 65536, 65536, "tu102"},
      {8, 0, 2048, 32, 167936, 166912, "ga100"}, {8, 6, 1536, 16, 102400, 101376, "ga102"},
      {8, 9, 1536, 24, 102400, 101376, "ad102"}, {9, 0, 2048, 32, 233472, 232448, "gh100"},
      {10, 0, 2048, 32, 233472, 232448, "gb100"}, {12, 0, 1536, 32, 102400, 101376, "gb202"},
  };
  const Row* best = &kRows[5];
  for (const Row& r : kRows) {
    if (r.major == major && r.minor <= minor) best = &r;
  }
  d.max_threads_per_multiprocessor = best->threads_per_sm;
  d.max_blocks_per_multiprocessor = best->blocks_per_sm;
  d.shared_mem_per_multiprocessor = best->smem_per_sm;
  d.shared_mem_per_block_optin = best->smem_optin;
  d.reserved_shared_mem_per_block = major >= 8 ? 1024 : 0;
  d.max_threads_per_block = 1024;
  d.chip_name = best->chip;
  return d;
}

Machine& Machine::Get() {
  static Machine* instance = [] {
    auto* m = new Machine();  // never destroyed: worker threads may outlive static destruction
    m->SetDevicesLocked({DeviceConfig{}});
    return m;
  }();
  return *instance;
}

const char* Intern(std::string_view s) {
  static std::mutex mu;
  static auto* pool = new std::unordered_set<std::string>();
  std::lock_guard lock(mu);
  return pool->emplace(s).first->c_str();
}

namespace {

std::int64_t HostSteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The device clock is host + offset + (host - origin) * drift. Readers take a
// snapshot under a lock: a clock change must never be seen half made.
struct DeviceClock {
  std::mutex mu;
  std::int64_t origin = 0;  // host time the current line starts at
  std::int64_t at_origin = 0;  // device reading there
  double rate = 1.0;
  std::uint64_t last = 0;  // never hand out less than before
};
DeviceClock& TheDeviceClock() {
  static DeviceClock clock;
  return clock;
}

}  // namespace

std::uint64_t NowNs() {
  DeviceClock& c = TheDeviceClock();
  std::lock_guard lock(c.mu);
  const std::int64_t host = HostSteadyNs();
  std::uint64_t now = static_cast<std::uint64_t>(host);
  if (c.rate != 1.0 || c.at_origin != c.origin) {
    now = static_cast<std::uint64_t>(c.at_origin + static_cast<std::int64_t>(static_cast<double>(host - c.origin) * c.rate));
  }
  c.last = std::max(c.last, now);
  return c.last;
}

void ResetDeviceClock() {
  DeviceClock& c = TheDeviceClock();
  std::lock_guard lock(c.mu);
  c.origin = c.at_origin = 0;
  c.rate = 1.0;
  c.last = 0;  // between tests only: a session never sees the clock go back
}

void SetDeviceClock(std::int64_t offset_ns, double drift_ppm) {
  DeviceClock& c = TheDeviceClock();
  std::lock_guard lock(c.mu);
  c.origin = HostSteadyNs();
  c.at_origin = c.origin + offset_ns;
  c.rate = 1.0 + drift_ppm * 1e-6;
}

std::uint32_t ProcessId() {
  static const auto pid = static_cast<std::uint32_t>(::getpid());
  return pid;
}

std::uint32_t ThreadId() {
  static std::atomic<std::uint32_t> next{1};
  thread_local const std::uint32_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

std::uint64_t SplitMix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

CUctx_st* CurrentContext() {
  ThreadContexts& t = Tls();
  return t.stack.empty() ? nullptr : t.stack.back();
}

void SetCurrentContext(CUctx_st* ctx) {
  ThreadContexts& t = Tls();
  if (t.stack.empty()) {
    if (ctx != nullptr) t.stack.push_back(ctx);
  } else if (ctx == nullptr) {
    t.stack.pop_back();
  } else {
    t.stack.back() = ctx;
  }
  if (ctx != nullptr) t.device = ctx->device;
}

void PushContext(CUctx_st* ctx) {
  ThreadContexts& t = Tls();
  t.stack.push_back(ctx);
  t.device = ctx->device;
}

CUctx_st* PopContext() {
  ThreadContexts& t = Tls();
  if (t.stack.empty()) return nullptr;
  CUctx_st* top = t.stack.back();
  t.stack.pop_back();
  return top;
}

int CurrentDevice() {
  CUctx_st* ctx = CurrentContext();
  return ctx != nullptr ? ctx->device : Tls().device;
}

void SetCurrentDevice(int device) { Tls().device = device; }

void SetNextKernelDuration(std::uint64_t ns) { Tls().next_kernel_duration = ns; }

void PlaceNextWork(std::uint64_t start_ns, std::uint64_t end_ns) {
  ThreadContexts& t = Tls();
  t.placed = true;
  t.placed_start = start_ns;
  t.placed_end = end_ns;
}

void ClearPlacement() { Tls().placed = false; }

std::uint64_t TakeNextKernelDuration() {
  ThreadContexts& t = Tls();
  std::uint64_t d = t.next_kernel_duration;
  t.next_kernel_duration = 0;
  return d;
}

CUctx_st* Machine::PrimaryContextLocked(int device) {
  if (device < 0 || static_cast<std::size_t>(device) >= devices_.size()) return nullptr;
  DeviceState& d = devices_[static_cast<std::size_t>(device)];
  if (d.primary == nullptr) {
    auto ctx = std::make_unique<CUctx_st>();
    ctx->device = device;
    ctx->uid = next_context_uid_++;
    ctx->primary = true;
    d.primary = ctx.get();
    contexts_.insert(ctx.get());
    owned_contexts_.push_back(std::move(ctx));
    d.primary->default_stream = NewStreamLocked(d.primary, true);
  }
  return d.primary;
}

CUstream_st* Machine::NewStreamLocked(CUctx_st* ctx, bool is_default) {
  auto s = std::make_unique<CUstream_st>();
  s->ctx = ctx;
  // The legacy default stream has id 7 on real devices; others count upwards.
  s->id = is_default ? 7 : next_stream_id_++;
  s->is_default = is_default;
  CUstream_st* raw = s.get();
  streams_.insert(raw);
  ctx->streams.push_back(raw);
  owned_streams_.push_back(std::move(s));
  return raw;
}

CUstream_st* Machine::ResolveStreamLocked(CUctx_st* ctx, CUstream stream) {
  // cudaStreamLegacy (1) and cudaStreamPerThread (2) name the default stream.
  auto raw = reinterpret_cast<std::uintptr_t>(stream);
  if (stream == nullptr || raw == 1 || raw == 2) return ctx != nullptr ? ctx->default_stream : nullptr;
  if (streams_.count(stream) == 0) return nullptr;
  return stream;
}

PointerInfo Machine::LookupLocked(const void* p, std::size_t bytes) const {
  PointerInfo info;
  auto addr = reinterpret_cast<std::uintptr_t>(p);
  auto it = allocations_.upper_bound(addr);
  if (it == allocations_.begin()) return info;
  --it;
  const Allocation& a = it->second;
  if (addr >= it->first && addr - it->first < a.size) {
    if (bytes > a.size - (addr - it->first)) {
      info.kind = a.kind;
      info.device = -2;  // range runs past the allocation
      return info;
    }
    info.kind = a.kind;
    info.device = a.device;
    info.allocation = &a;
  }
  return info;
}

std::uint64_t Machine::ContextIdleAtLocked(CUctx_st* ctx) const {
  std::uint64_t t = 0;
  for (CUstream_st* s : ctx->streams) t = std::max(t, s->last_end_ns);
  return t;
}

std::uint64_t Machine::ReadyAtLocked(CUstream_st* stream, bool after_context) const {
  std::uint64_t ready = stream->last_end_ns;
  if (stream->is_default || after_context) {
    ready = ContextIdleAtLocked(stream->ctx);
  } else if (!stream->non_blocking) {
    ready = std::max(ready, stream->ctx->default_stream->last_end_ns);
  }
  return std::max(NowNs() + kSubmitLatencyNs, ready);
}

std::pair<std::uint64_t, std::uint64_t> Machine::ScheduleLocked(CUstream_st* stream, std::uint64_t duration,
                                                                bool after_context) {
  std::uint64_t start = ReadyAtLocked(stream, after_context);
  std::uint64_t end = start + std::max<std::uint64_t>(duration, 1);
  ThreadContexts& t = Tls();
  if (t.placed) {
    // A collective decided its window before it met the other ranks; the
    // host time spent meeting them does not move it.
    t.placed = false;
    start = std::max(t.placed_start, stream->last_end_ns);
    end = std::max(t.placed_end, start + 1);
  }
  stream->last_end_ns = end;
  return {start, end};
}

void Machine::DropAllLocked() {
  for (auto& [base, a] : allocations_) {
    if (a.base != nullptr) HostBlocks::Get().Give(a.base);
  }
  allocations_.clear();
  for (auto& [base, r] : reservations_) HostBlocks::Get().Give(r.base);
  reservations_.clear();
  physical_.clear();
  pools_.clear();
  default_pools_.clear();
  contexts_.clear();
  streams_.clear();
  modules_.clear();
  functions_.clear();
  runtime_functions_.clear();
  arrays_.clear();
  graphs_.clear();
  graph_execs_.clear();
  for (DeviceState& d : devices_) d.primary = nullptr;
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

// CUDA_VISIBLE_DEVICES as the driver reads it: comma-separated device
// indices, and the list ends at the first entry that is not a valid, new
// index. Unset: every device, in order.
std::vector<int> VisibleDevices(std::size_t count) {
  std::vector<int> visible;
  const char* text = std::getenv("CUDA_VISIBLE_DEVICES");
  if (text == nullptr) {
    for (std::size_t i = 0; i < count; ++i) visible.push_back(static_cast<int>(i));
    return visible;
  }
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    int index = -1;
    const auto parsed = std::from_chars(item.data(), item.data() + item.size(), index);
    if (item.empty() || parsed.ec != std::errc() || parsed.ptr != item.data() + item.size() || index < 0 ||
        static_cast<std::size_t>(index) >= count ||
        std::find(visible.begin(), visible.end(), index) != visible.end()) {
      break;
    }
    visible.push_back(index);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return visible;
}

}  // namespace

void Machine::SetDevicesLocked(const std::vector<DeviceConfig>& configs) {
  DropAllLocked();
  devices_.clear();
  physical_devices_.clear();
  for (std::size_t i = 0; i < configs.size(); ++i) {
    DeviceState d;
    d.config = configs[i];
    if (d.config.chip_name.empty()) {
      d.config.chip_name = DeviceConfig::ForComputeCapability(d.config.major, d.config.minor).chip_name;
    }
    d.uuid = d.config.uuid;
    if (std::all_of(d.uuid.begin(), d.uuid.end(), [](std::uint8_t b) { return b == 0; })) {
      std::uint64_t a = SplitMix64(seed_ * 31 + i + 1), b = SplitMix64(a);
      for (int k = 0; k < 8; ++k) {
        d.uuid[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(a >> (8 * k));
        d.uuid[static_cast<std::size_t>(k + 8)] = static_cast<std::uint8_t>(b >> (8 * k));
      }
    }
    d.physical = static_cast<int>(i);
    physical_devices_.push_back(std::move(d));
  }
  for (int index : VisibleDevices(physical_devices_.size())) {
    devices_.push_back(physical_devices_[static_cast<std::size_t>(index)]);
  }
  nvml::ResetLocked(static_cast<unsigned>(physical_devices_.size()));
}

CUfunc_st* RuntimeFunctionLocked(const void* func) {
  auto it = Machine::Get().runtime_functions_.find(func);
  return it != Machine::Get().runtime_functions_.end() ? it->second : nullptr;
}

int OccupancyBlocksPerSm(const DeviceConfig& d, const CUfunc_st& f, int block_size, std::size_t dynamic_shared) {
  if (block_size <= 0 || d.warp_size <= 0) return 0;
  if (block_size > std::min(d.max_threads_per_block, f.max_threads_per_block)) return 0;
  const int warps = (block_size + d.warp_size - 1) / d.warp_size;
  int limit = std::min(d.max_blocks_per_multiprocessor, (d.max_threads_per_multiprocessor / d.warp_size) / warps);
  if (f.registers > 0) {
    // Registers are allocated per warp in units of 256, from four equal
    // sub-partitions of the register file.
    constexpr int kUnit = 256, kPartitions = 4;
    const int regs_per_warp = (f.registers * d.warp_size + kUnit - 1) / kUnit * kUnit;
    if (regs_per_warp * warps > d.regs_per_block) return 0;
    const int warps_by_regs = (d.regs_per_multiprocessor / kPartitions) / regs_per_warp * kPartitions;
    limit = std::min(limit, warps_by_regs / warps);
  }
  const std::size_t requested = static_cast<std::size_t>(f.static_shared_bytes) + dynamic_shared;
  if (requested > d.shared_mem_per_block_optin) return 0;
  constexpr std::size_t kSmemUnit = 128;
  const std::size_t per_block = (requested + d.reserved_shared_mem_per_block + kSmemUnit - 1) / kSmemUnit * kSmemUnit;
  if (per_block > 0) {
    limit = std::min(limit, static_cast<int>(d.shared_mem_per_multiprocessor / per_block));
  }
  return std::max(limit, 0);
}

std::uint64_t DefaultKernelDurationNs(const DeviceConfig& device, std::uint64_t threads,
                                      std::uint32_t instruction_count) {
  // A fixed 2 us of launch and drain, plus the thread-instructions retired at
  // 192 per ns per multiprocessor (128 lanes at 1.5 GHz).
  const std::uint64_t rate = std::uint64_t{192} * static_cast<std::uint64_t>(std::max(device.multiprocessor_count, 1));
  return 2000 + (threads * std::max<std::uint32_t>(instruction_count, 1) + rate - 1) / rate;
}

}  // namespace kovra::sim
