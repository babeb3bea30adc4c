// The simulated machine: devices, contexts, streams, modules, functions,
// allocations and the per-stream device timelines.
//
// One mutex (Machine::mu_) guards all of it. Entry points take it only for
// their bookkeeping and never while a CUPTI callback or a buffer-completion
// function runs, so clients may call back into any entry point from those.
//
// Handles given out (CUcontext, CUstream, CUmodule, CUfunction, CUarray) are
// pointers to the objects below. Every handle a caller passes in is checked
// against the live sets before use; objects dropped by Reset or
// ConfigureDevices move to a graveyard that is never freed, so a stale handle
// is an error code, never a use after free, and no address is reused.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <cuda.h>

#include "kovra_sim/control.h"

struct CUctx_st;
struct CUstream_st;
struct CUmod_st;
struct CUfunc_st;
struct CUarray_st;
struct CUmemPoolHandle_st;

namespace kovra::sim {

struct Context;
struct Module;

// One parsed PC record waiting for cuptiPCSamplingGetData.
struct PcRecord {
  std::uint64_t crc = 0;
  std::uint64_t pc_offset = 0;
  const char* function_name = nullptr;  // interned
  std::uint32_t function_index = 0;
  std::uint32_t correlation_id = 0;
  // (reason index, samples), at most one per stall reason the platform
  // names. Held in place: the hardware keeps a sample's counters in fixed
  // slots, and a heap block per record made the platform's own sampling a
  // visible part of what a profiled run costs.
  struct Stalls {
    static constexpr std::size_t kCapacity = 13;  // the stall reasons the platform names
    using Entry = std::pair<std::uint32_t, std::uint32_t>;
    void emplace_back(std::uint32_t reason, std::uint32_t samples) { entries[count++] = Entry(reason, samples); }
    std::size_t size() const { return count; }
    Entry* begin() { return entries; }
    Entry* end() { return entries + count; }
    const Entry* begin() const { return entries; }
    const Entry* end() const { return entries + count; }
    const Entry& operator[](std::size_t i) const { return entries[i]; }
    Entry entries[kCapacity];
    std::uint32_t count = 0;
  };
  Stalls stalls;
};

// A PC as continuous-mode collection keeps it apart: its range, the loaded
// module (a module loaded again is another object, never a reused address),
// the function and the offset.
struct PcKey {
  std::uint64_t range = 0;
  const void* module = nullptr;
  std::uint32_t function_index = 0;
  std::uint64_t pc_offset = 0;
  bool operator==(const PcKey&) const = default;
};
struct PcKeyHash {
  std::size_t operator()(const PcKey& k) const noexcept {
    return std::hash<std::uint64_t>{}((k.range << 48) ^ (std::uint64_t{k.function_index} << 32) ^ k.pc_offset) ^
           std::hash<const void*>{}(k.module);
  }
};

struct PcSamplingState {
  bool enabled = false;
  bool started = false;
  bool start_stop_control = false;
  std::uint32_t period_exponent = 8;
  int collection_mode = 1;  // CUPTI_PC_SAMPLING_COLLECTION_MODE_CONTINUOUS, CUPTI's default
  void* data_buffer = nullptr;
  // Collected, not yet handed out. A deque: a long range gathers many
  // records, which a vector would copy at every growth and shift at every
  // fetch of part of them.
  std::deque<PcRecord> pending;
  std::uint64_t total_samples = 0;
  // Ranges started so far (cuptiPCSamplingStart), and records handed out
  // since sampling was enabled.
  std::uint64_t range = 0;
  std::uint64_t handed_out = 0;
  // Continuous mode: the pending record of each PC, as a count of records
  // handed out before it (a position below handed_out is gone).
  std::unordered_map<PcKey, std::uint64_t, PcKeyHash> pending_position;
};

struct SassState {
  bool enabled = false;
  bool lazy = true;
  // (crc, function, pc) -> executed counts since the last flush, in first-run order.
  struct Key {
    std::uint32_t crc;
    const char* function;
    std::uint32_t pc;
    std::uint32_t function_index;
    bool operator==(const Key&) const = default;
  };
  struct Counts {
    std::uint64_t warp = 0;
    std::uint64_t thread = 0;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::uint64_t>{}((std::uint64_t{k.crc} << 32) ^ k.pc) ^
             std::hash<const void*>{}(k.function);
    }
  };
  std::vector<Key> order;
  std::unordered_map<Key, Counts, KeyHash> counts;
  std::unordered_set<const void*> patched_functions;
};

}  // namespace kovra::sim

// The driver's opaque handle types, completed here.
struct CUctx_st {
  int device = 0;
  std::uint32_t uid = 0;
  bool primary = true;
  int primary_refs = 0;
  CUstream_st* default_stream = nullptr;
  std::vector<CUstream_st*> streams;
  kovra::sim::PcSamplingState pc;
  kovra::sim::SassState sass;
};

struct CUgraph_st;

struct CUstream_st {
  CUctx_st* ctx = nullptr;
  std::uint32_t id = 0;
  bool is_default = false;
  bool non_blocking = false;
  std::uint64_t last_end_ns = 0;  // device timeline, cuptiGetTimestamp clock
  CUgraph_st* capture = nullptr;  // the graph work goes into while capturing
};

// A runtime kernel handle (cudaKernel_t), one per function.
struct CUkern_st {
  CUfunc_st* function = nullptr;
};

struct CUfunc_st {
  CUmod_st* module = nullptr;
  const char* name = nullptr;  // interned, lives for the process
  int registers = 0;
  int static_shared_bytes = 0;
  int local_bytes_per_thread = 0;
  int max_threads_per_block = 1024;
  std::uint32_t instruction_count = 0;
  std::uint64_t duration_ns = 0;
  std::uint32_t index = 0;  // function index inside its module
  // The launch shape the legacy calls set (cuFuncSetBlockShape,
  // cuFuncSetSharedSize) for cuLaunch and cuLaunchGrid. A block extent of 0
  // is unset: every other launch form invalidates the shape, as CUDA does.
  int legacy_block[3] = {0, 0, 0};
  unsigned legacy_shared = 0;
  // What cuFuncSetAttribute and cuFuncSetCacheConfig set: kept and reported
  // (the cache preference in the kernel record), not modelled otherwise.
  int max_dynamic_shared = -1;  // -1: not set
  int shared_carveout = -1;     // -1: no preference
  int cache_config = 0;         // CU_FUNC_CACHE_PREFER_NONE
  // The runtime knows a kernel by its host stub (what `kernel<<<...>>>` and
  // cudaLaunchKernel pass) or by its cudaKernel_t, never by the CUfunction:
  // both sit inside the object but at addresses of their own.
  char host_stub = 0;
  CUkern_st kernel;
};

struct CUmod_st {
  CUctx_st* ctx = nullptr;
  std::uint32_t id = 0;
  std::vector<std::uint8_t> image;
  std::uint32_t crc32 = 0;
  std::vector<std::unique_ptr<CUfunc_st>> functions;
};

struct CUarray_st {
  CUctx_st* ctx = nullptr;
  std::vector<std::uint8_t> bytes;
};

namespace kovra::sim {

// A kernel node of a captured graph: the launch as it was captured.
struct GraphKernelNode {
  std::uint64_t id = 0;
  CUfunc_st* function = nullptr;
  unsigned grid[3] = {1, 1, 1};
  unsigned block[3] = {1, 1, 1};
  unsigned dynamic_shared = 0;
};

}  // namespace kovra::sim

// A graph built by stream capture: kernel nodes in capture order, each
// depending on the one before (a capture from one stream is a chain).
struct CUgraph_st {
  CUctx_st* ctx = nullptr;
  std::uint32_t id = 0;
  std::vector<kovra::sim::GraphKernelNode> nodes;
};

// An instantiated graph. Its kernels report the graph's id and node ids, as
// the activity records of an instantiated graph name the graph it came from.
struct CUgraphExec_st {
  CUctx_st* ctx = nullptr;
  std::uint32_t graph_id = 0;
  std::vector<kovra::sim::GraphKernelNode> nodes;
};

// A memory pool of stream-ordered allocations. Its bytes are the sum of its
// live allocations (the platform keeps no freed memory cached in a pool).
struct CUmemPoolHandle_st {
  int device = 0;
  bool is_default = false;
  std::uint64_t address = 0;  // the pool's base address as CUPTI reports it
  std::uint64_t release_threshold = 0;
  std::uint64_t used = 0;
};

namespace kovra::sim {

struct Allocation {
  std::size_t size = 0;
  MemoryKind kind = MemoryKind::kDevice;
  int device = 0;
  void* base = nullptr;  // the host block behind it; null for a mapping of reserved address space
  CUmemPoolHandle_st* pool = nullptr;  // stream-ordered allocations
  bool mapped = false;   // cuMemMap of a physical allocation: only cuMemUnmap ends it
};

// A range of address space taken by cuMemAddressReserve, backed by one host
// block so that mapped memory holds real bytes.
struct Reservation {
  std::size_t size = 0;
  void* base = nullptr;
};

// A physical allocation of cuMemCreate, mapped into reserved ranges by cuMemMap.
struct PhysicalAllocation {
  std::size_t size = 0;
  int device = 0;
};

struct DeviceState {
  DeviceConfig config;
  std::array<std::uint8_t, 16> uuid{};
  CUctx_st* primary = nullptr;  // created on first retain
  int physical = 0;             // index among all configured devices (NVML's order)
};

// Memory kind of an address: an allocation of ours, or pageable host memory.
struct PointerInfo {
  MemoryKind kind = MemoryKind::kPageable;
  int device = -1;
  const Allocation* allocation = nullptr;
};

class Machine {
 public:
  static Machine& Get();

  std::mutex mu_;
  // What CUDA sees: the configured devices CUDA_VISIBLE_DEVICES lets
  // through, in its order (all of them when it is unset).
  std::vector<DeviceState> devices_;
  // Every configured device: what the management library lists.
  std::vector<DeviceState> physical_devices_;
  std::uint64_t seed_ = 0;
  std::atomic<bool> driver_present_{true};
  std::atomic<std::uint32_t> generation_{1};  // bumped by Reset: stale thread-local context stacks
  // cuInit ran, or the runtime initialised the driver for its first call. Until
  // then every driver call but cuInit, cuDriverGetVersion and the error texts
  // answers CUDA_ERROR_NOT_INITIALIZED.
  std::atomic<bool> driver_initialized_{false};

  std::unordered_set<CUctx_st*> contexts_;
  std::unordered_set<CUstream_st*> streams_;
  std::unordered_set<CUmod_st*> modules_;
  std::unordered_map<const void*, CUfunc_st*> functions_;  // CUfunction handles
  // Host stubs and cudaKernel_t handles: what the runtime accepts as `func`.
  std::unordered_map<const void*, CUfunc_st*> runtime_functions_;
  std::unordered_set<CUarray_st*> arrays_;
  std::unordered_set<CUgraph_st*> graphs_;
  std::unordered_set<CUgraphExec_st*> graph_execs_;
  std::map<std::uintptr_t, Allocation> allocations_;  // by base address
  std::map<std::uintptr_t, Reservation> reservations_;  // by base address
  std::unordered_map<std::uint64_t, PhysicalAllocation> physical_;  // by cuMemCreate handle
  std::uint64_t next_physical_handle_ = 1;
  std::unordered_set<CUmemPoolHandle_st*> pools_;  // live pools, the default ones included
  std::vector<CUmemPoolHandle_st*> default_pools_;  // by device, made on first use

  std::uint32_t next_context_uid_ = 1;
  std::uint32_t next_stream_id_ = 13;
  std::uint32_t next_module_id_ = 1;
  std::uint32_t next_graph_id_ = 1;
  std::uint64_t next_graph_node_id_ = 1;

  // Objects dropped by Reset: kept so stale handles stay harmless.
  std::vector<std::unique_ptr<CUctx_st>> owned_contexts_;
  std::vector<std::unique_ptr<CUstream_st>> owned_streams_;
  std::vector<std::unique_ptr<CUmod_st>> owned_modules_;
  std::vector<std::unique_ptr<CUarray_st>> owned_arrays_;
  std::vector<std::unique_ptr<CUgraph_st>> owned_graphs_;
  std::vector<std::unique_ptr<CUgraphExec_st>> owned_graph_execs_;
  std::vector<std::unique_ptr<CUmemPoolHandle_st>> owned_pools_;

  // Everything below requires mu_ held.
  CUctx_st* PrimaryContextLocked(int device);  // creates it on first use
  CUstream_st* NewStreamLocked(CUctx_st* ctx, bool is_default);
  CUstream_st* ResolveStreamLocked(CUctx_st* ctx, CUstream stream);  // null -> default
  PointerInfo LookupLocked(const void* p, std::size_t bytes) const;
  void DropAllLocked();
  void SetDevicesLocked(const std::vector<DeviceConfig>& configs);

  // Places work of `duration` on a stream's timeline; returns start and end.
  // The legacy default stream waits for every stream of its context and every
  // blocking stream waits for the default stream, as the CUDA default stream does.
  // `after_context`: the work waits for everything issued in its context, on
  // every stream (kernels while kernel-serialized PC sampling runs).
  std::pair<std::uint64_t, std::uint64_t> ScheduleLocked(CUstream_st* stream, std::uint64_t duration,
                                                         bool after_context = false);
  // When work issued now on `stream` would start.
  std::uint64_t ReadyAtLocked(CUstream_st* stream, bool after_context = false) const;
  static constexpr std::uint64_t kSubmitLatencyNs = 1000;
  std::uint64_t ContextIdleAtLocked(CUctx_st* ctx) const;
};

// Strings that activity records and callbacks point at must outlive every
// buffer; they are interned for the life of the process.
const char* Intern(std::string_view s);

// True while a test has taken the driver away (SetDriverPresent(false)).
inline bool NoDriver() { return !Machine::Get().driver_present_.load(std::memory_order_acquire); }
inline bool DriverInitialized() { return Machine::Get().driver_initialized_.load(std::memory_order_acquire); }
inline void MarkDriverInitialized() { Machine::Get().driver_initialized_.store(true, std::memory_order_release); }

// The calling thread's current context (driver semantics: a stack).
CUctx_st* CurrentContext();
void SetCurrentContext(CUctx_st* ctx);  // replaces the top
void PushContext(CUctx_st* ctx);
CUctx_st* PopContext();
int CurrentDevice();  // the runtime's current device of this thread
void SetCurrentDevice(int device);

// The primary context of a device, created (with its resource callback) on
// first use. Null for an invalid ordinal.
CUctx_st* PrimaryContext(int device);
// What a new context announces: its resource callback and its context
// activity record. Called without Machine::mu_ held.
void AnnounceContext(CUctx_st* ctx);
// Context records of every live context, for a client enabling kind 9 late.
void EmitContextRecords();
// A driver entry point by base name ("cuCtxPushCurrent"), null when unknown.
void* DriverEntryPoint(const char* name);

// The runtime's implicit initialisation: the current context, or the primary
// context of the thread's device, made current. Null when there is no device.
CUctx_st* RuntimeContext();

std::uint64_t NowNs();  // the cuptiGetTimestamp clock: the device clock, see SetDeviceClock
void ResetDeviceClock();
std::uint32_t ProcessId();
std::uint32_t ThreadId();  // small, unique per thread for the process's life
std::uint64_t SplitMix64(std::uint64_t x);

// Shared by the runtime and driver launch paths.
struct KernelRun {
  CUfunc_st* function = nullptr;
  CUctx_st* ctx = nullptr;
  CUstream_st* stream = nullptr;
  unsigned grid[3] = {1, 1, 1};
  unsigned block[3] = {1, 1, 1};
  unsigned dynamic_shared = 0;
  // Set for a kernel a graph launch runs: its record names graph and node.
  std::uint32_t graph_id = 0;
  std::uint64_t graph_node_id = 0;
};
// Validates, schedules and records one kernel; on a capturing stream, adds it
// to the capture's graph instead. Returns a CUresult.
CUresult RunKernel(const KernelRun& run, std::uint32_t correlation_id);

std::uint64_t TakeNextKernelDuration();  // 0 when none set on this thread
// The next work this thread schedules occupies [start_ns, end_ns] on its
// stream (no earlier than the stream allows); a collective's window.
void PlaceNextWork(std::uint64_t start_ns, std::uint64_t end_ns);
void ClearPlacement();

// A collective launch in progress on this thread: RunKernel meets the other
// ranks inside the launch call (see collective.cpp). Returns a CUresult;
// CUDA_SUCCESS without a pending collective.
CUresult MeetForPendingCollective(CUctx_st* ctx, CUstream_st* stream);
void ResetCollectives();  // leaves the group, clears the delay

// The function a runtime `func` names (host stub or cudaKernel_t); null for
// anything else, a CUfunction included. Requires mu_ held.
CUfunc_st* RuntimeFunctionLocked(const void* func);

int OccupancyBlocksPerSm(const DeviceConfig& d, const CUfunc_st& f, int block_size,
                         std::size_t dynamic_shared);

}  // namespace kovra::sim
