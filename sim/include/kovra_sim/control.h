// Control API of the simulated GPU platform.
//
// The platform itself is reached through the toolkit's own entry points
// (cuda*, cu*, cupti*); this header adds what a real machine decides on its
// own: which devices exist, which calls fail, how buffers are delivered, and
// convenience verbs that drive a workload through those real entry points so
// every call runs its callbacks and produces its activity records.
//
// All functions are thread-safe. None may be called from inside a CUPTI
// callback or a buffer-completion function except the workload verbs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cuda.h>
#include <cuda_runtime_api.h>

namespace kovra::sim {

// One simulated device. Defaults describe a compute capability 8.6 part;
// DeviceConfig::ForComputeCapability fills the limits of other generations.
struct DeviceConfig {
  std::string name = "Kovra Sim GPU";
  // All zero means "derive from the ordinal and the seed".
  std::array<std::uint8_t, 16> uuid{};
  int major = 8;
  int minor = 6;
  int multiprocessor_count = 28;
  int max_threads_per_multiprocessor = 1536;
  int max_threads_per_block = 1024;
  int max_blocks_per_multiprocessor = 16;
  int warp_size = 32;
  int regs_per_multiprocessor = 65536;
  int regs_per_block = 65536;
  std::size_t shared_mem_per_multiprocessor = 102400;
  std::size_t shared_mem_per_block = 49152;
  std::size_t shared_mem_per_block_optin = 101376;
  std::size_t reserved_shared_mem_per_block = 1024;
  int l2_cache_size = 4 * 1024 * 1024;
  std::size_t total_global_mem = std::size_t{8} << 30;
  // Empty means "the chip of this compute capability" (e.g. "ga102" for 8.6).
  std::string chip_name;
  // cudaGetDeviceProperties fails with cudaErrorInvalidDevice for this device.
  bool fail_properties = false;

  static DeviceConfig ForComputeCapability(int major, int minor);
};

// Replaces the device list. Drops every context, stream, module and allocation.
void ConfigureDevices(const std::vector<DeviceConfig>& devices);
std::vector<DeviceConfig> Devices();

// Back to the default platform: one compute capability 8.6 device, a driver
// present, synchronous buffer delivery, no injected results, no subscriber,
// no registered buffer functions, no enabled activity kinds. Pending activity
// buffers are handed to the registered completion function first (forced),
// so none leaks. Also sets the seed of every pseudo-random figure.
void Reset(std::uint64_t seed = 0);
std::uint64_t Seed();

// Without a driver every runtime call returns cudaErrorInsufficientDriver (35),
// every driver call CUDA_ERROR_NO_DEVICE (100) and every CUPTI call that needs
// a device CUPTI_ERROR_UNKNOWN (999), as on a machine without the driver.
void SetDriverPresent(bool present);

// Another tool holds CUPTI's one subscription, as under another profiler or a
// framework's own tracer: cuptiSubscribe and cuptiSubscribe_v2 return
// CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED (39), and the latter writes
// `tool_name` into the caller's oldSubscriberName, as CUPTI does. An empty name
// releases it; Reset does too.
void SetOtherSubscriber(std::string_view tool_name);

// Fault injection. `entry_point` is the name the caller writes in source,
// without version suffixes: "cudaMalloc", "cuCtxPushCurrent", "cuptiSubscribe".
// The next `count` calls of it return `result` (cast to the entry point's
// result type) without doing their work; count < 0 means until cleared. With
// `after`, that many calls first run normally (the third call of a loop).
// Runtime and driver calls still run their API callbacks, whose exit sees
// the injected result.
void InjectResult(std::string_view entry_point, int result, int count = 1, int after = 0);
void ClearInjections(std::string_view entry_point = {});
// The next `count` calls of `entry_point` (count < 0: until cleared) sleep
// `milliseconds` before doing their work, as a stalled driver call would;
// ClearInjections ends it too.
void InjectDelay(std::string_view entry_point, int milliseconds, int count = 1);
// The next `count` activity records are lost as if CUPTI had no buffer space
// left for them; cuptiActivityGetNumDroppedRecords reports them (once).
void DropActivityRecords(std::uint64_t count);

// PC sampling under back-pressure: the next cuptiPCSamplingGetData that hands
// out data (result 0 or 8, on any context) reports `samples` more in
// droppedSamples (also counted in totalSamples) and sets hardwareBufferFull to
// 1, as when the hardware buffer overflowed; its records are those it would
// give anyway. Later fetches report 0 again. Calls before that fetch add up.
void InjectDroppedPcSamples(std::uint64_t samples);
// Samples the PC Sampling API has taken (put into parsed PC records, on any
// context) since the last Reset: what a recorder that loses nothing writes.
std::uint64_t PcSamplesTaken();

// Buffer delivery. Synchronous: a full buffer is completed on the thread that
// filled it, right after the API call. Worker: a platform thread completes full
// buffers and, every `flush_period_ms` (0: never), does what
// cuptiActivityFlushAll(0) does. cuptiActivityFlushAll always completes on the
// calling thread.
enum class Delivery { kSynchronous, kWorker };
void SetDelivery(Delivery delivery, unsigned flush_period_ms = 0);

// The device clock (what cuptiGetTimestamp and the device timestamps of
// activity records read) against the host's steady clock: from this call on it
// reads `offset_ns` more than the host, and runs `drift_ppm` parts per million
// faster (negative: slower). It never goes back: a smaller offset than the
// clock reads now only slows it until the host catches up. Reset: 0, 0.
void SetDeviceClock(std::int64_t offset_ns, double drift_ppm);

// --- Modules ---------------------------------------------------------------

// One source position of an instruction. Instructions are 16 bytes, so the
// instruction i of a function sits at pc offset 16 * i.
struct LineEntry {
  std::uint32_t pc_offset = 0;
  std::string file;
  std::string dir;
  std::uint32_t line = 0;
};

struct FunctionDesc {
  std::string name;
  int registers = 32;
  int static_shared_bytes = 0;
  int local_bytes_per_thread = 0;
  int max_threads_per_block = 1024;
  std::uint32_t instruction_count = 16;
  // Explicit line table. When empty and the module has line info, every
  // instruction gets a line generated from source_file / first_line.
  std::vector<LineEntry> lines;
  std::string source_file = "kernel.cu";
  std::string source_dir = "/src";
  std::uint32_t first_line = 10;
  // Kernel duration in ns for every launch of it; 0 = default model.
  std::uint64_t duration_ns = 0;
};

struct ModuleDesc {
  std::vector<FunctionDesc> functions;
  // False: code built without line info; no instruction has a line.
  bool line_info = true;
};

// The module image in the platform's own format (see sim/README.md).
std::vector<std::uint8_t> BuildModuleImage(const ModuleDesc& desc);

// Loads a module through cuModuleLoadData in the calling thread's current
// context (the primary context of the current device when none is current).
// Returns the CUDA result and the module.
CUresult LoadModule(const ModuleDesc& desc, CUmodule* module);
CUresult UnloadModule(CUmodule module);

// --- Workload ---------------------------------------------------------------

enum class Api { kRuntime, kDriver };

// The entry point a launch goes through. Each runtime form launches through
// the driver form the real runtime uses for it (cudaLaunchKernel through
// cuLaunchKernel, the _ptsz forms through the driver's _ptsz forms).
enum class LaunchEntry {
  kDefault,                 // cudaLaunchKernel or cuLaunchKernel, by `api`
  kRuntimeKernelPtsz,       // cudaLaunchKernel_ptsz
  kRuntimeCooperative,      // cudaLaunchCooperativeKernel
  kRuntimeCooperativePtsz,  // cudaLaunchCooperativeKernel_ptsz
  kRuntimeExC,              // cudaLaunchKernelExC
  kRuntimeExCPtsz,          // cudaLaunchKernelExC_ptsz
  kRuntimeStub,             // __cudaLaunchKernel, what kernel<<<...>>> compiles to
  kRuntimeStubPtsz,         // __cudaLaunchKernel_ptsz
  kDriverKernelPtsz,        // cuLaunchKernel_ptsz
  kDriverCooperative,       // cuLaunchCooperativeKernel
  kDriverCooperativePtsz,   // cuLaunchCooperativeKernel_ptsz
  kDriverEx,                // cuLaunchKernelEx
  kDriverExPtsz,            // cuLaunchKernelEx_ptsz
  // The legacy forms: cuFuncSetBlockShape and cuFuncSetSharedSize, then
  // cuLaunch (a grid of one block only), cuLaunchGrid or cuLaunchGridAsync
  // (grid depth 1 only).
  kDriverLegacy,
  kDriverLegacyGrid,
  kDriverLegacyGridAsync,
};

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
};

struct LaunchDesc {
  // Kernel by name: looked up in the loaded modules of the current context;
  // when absent, a function with the attributes below is created in a module
  // of its own, loaded first (as the runtime loads modules lazily).
  std::string kernel = "kernel";
  CUfunction function = nullptr;  // takes precedence over `kernel`
  Dim3 grid;
  Dim3 block{128, 1, 1};
  unsigned dynamic_shared_bytes = 0;
  CUstream stream = nullptr;
  // Device duration; unset = the function's duration or the default model.
  std::optional<std::uint64_t> duration_ns;
  Api api = Api::kRuntime;
  // Any but kDefault overrides `api`.
  LaunchEntry entry = LaunchEntry::kDefault;
  // Attributes of a kernel created on first use.
  int registers = 32;
  int static_shared_bytes = 0;
  int local_bytes_per_thread = 0;
  std::uint32_t instruction_count = 16;
};

// Launches through `entry` (cudaLaunchKernel or cuLaunchKernel by default);
// returns its result (cudaError_t or CUresult as an int).
int LaunchKernel(const LaunchDesc& desc);

// Makes the next kernel launched on this thread last `ns`, whatever entry point
// launches it. For callers that use cudaLaunchKernel/cuLaunchKernel directly.
void SetNextKernelDuration(std::uint64_t ns);

// The driver's handle of a loaded kernel (for cuLaunchKernel and the cu*
// occupancy query). The runtime refuses it, as CUDA does.
CUfunction FindFunction(std::string_view name);
// What the runtime knows the same kernel by: its host stub, as `kernel<<<>>>`
// and cudaLaunchKernel pass it, and its cudaKernel_t, as __cudaLaunchKernel
// takes it. Null for an unknown function.
const void* HostFunction(CUfunction function);
cudaKernel_t KernelHandle(CUfunction function);

// Default model of a kernel's device time, in ns.
std::uint64_t DefaultKernelDurationNs(const DeviceConfig& device, std::uint64_t threads,
                                      std::uint32_t instruction_count);

// Memory kinds as CUPTI numbers them.
enum class MemoryKind { kPageable = 1, kPinned = 2, kDevice = 3, kArray = 4, kManaged = 5 };
// Copy kinds as CUPTI numbers them.
enum class CopyKind {
  kHtoD = 1, kDtoH = 2, kHtoA = 3, kAtoH = 4, kAtoA = 5,
  kAtoD = 6, kDtoA = 7, kDtoD = 8, kHtoH = 9, kPtoP = 10
};

struct CopyDesc {
  CopyKind kind = CopyKind::kHtoD;
  std::size_t bytes = 4096;
  // Host side of a host copy: pageable or pinned. Device side: device or managed.
  MemoryKind host_memory = MemoryKind::kPageable;
  MemoryKind device_memory = MemoryKind::kDevice;
  bool async = false;
  CUstream stream = nullptr;
  Api api = Api::kRuntime;
  int src_device = 0;  // peer copies
  int dst_device = 1;
};
// Allocates source and destination of the right kinds, copies through the
// real entry points and frees them again. Returns the copy call's result.
int Memcpy(const CopyDesc& desc);

struct SetDesc {
  std::size_t bytes = 4096;
  int value = 0;
  MemoryKind memory = MemoryKind::kDevice;  // device or managed
  bool async = false;
  CUstream stream = nullptr;
  Api api = Api::kRuntime;
};
int Memset(const SetDesc& desc);

// Allocates `bytes` through one entry point, named without version suffix:
// cudaMalloc, cudaMallocManaged, cudaMallocHost, cudaHostAlloc,
// cudaMallocAsync (on `stream`), cuMemAlloc, cuMemAllocManaged,
// cuMemAllocHost, cuMemAllocAsync. Returns the call's result (a runtime or
// driver code; -1 for an unknown name) and the address in `address`.
int AllocateThrough(const std::string& entry_point, std::size_t bytes, CUstream stream, std::uint64_t* address);
// Frees `address` through cudaFree, cudaFreeHost, cudaFreeAsync (on
// `stream`), cuMemFree, cuMemFreeHost or cuMemFreeAsync; the call's result.
int FreeThrough(const std::string& entry_point, std::uint64_t address, CUstream stream);

// cudaStreamCreate in the current context.
CUstream CreateStream();
// cudaStreamSynchronize(stream) or, for null, cudaDeviceSynchronize.
int Synchronize(CUstream stream = nullptr);

// --- Collectives --------------------------------------------------------------

// Collective operations between the ranks of a job, each rank a process of
// its own on this machine. A collective launches a kernel named as
// collective libraries name theirs ("ncclDevKernel_AllReduce_Sum_f32_RING_LL")
// on the caller's stream. The ranks meet through files in a folder they share:
// each rank's kernel starts when that rank launches it (no earlier than the
// stream and `ready_ns` allow) and ends when the last rank has arrived plus the
// ring model's transfer time. The launch returns once every rank has arrived
// (its host-side rendezvous), so the ranks' k-th collectives meet.
enum class CollectiveOp { kAllReduce, kAllGather, kReduceScatter, kBroadcast };

struct CollectiveGroup {
  std::string folder;       // shared by every rank of the job; created when missing
  int rank = 0;
  int world_size = 1;
  double bus_gbps = 50.0;   // ring link bandwidth, GB/s (bytes per ns)
  std::uint64_t step_latency_ns = 5000;  // per ring step
  unsigned timeout_ms = 60000;           // a rank that never arrives: the launch fails
};
// Joins (or, with world_size 1, starts) a group; the call count starts at 0.
// Returns false for a rank outside [0, world_size) or a folder that cannot be made.
bool CollectiveInit(const CollectiveGroup& group);
// Leaves the group: further collectives fail with cudaErrorInvalidValue.
void CollectiveFinalize();

struct CollectiveDesc {
  CollectiveOp op = CollectiveOp::kAllReduce;
  std::size_t bytes = 4096;  // the buffer each rank reduces, gathers into, scatters from or broadcasts
  std::string dtype = "f32";
  std::string reduce = "Sum";  // all-reduce and reduce-scatter
  int root = 0;                // broadcast
  CUstream stream = nullptr;
  // Device time before which the kernel cannot start (the end of the work
  // that produced its input on another stream, as an event waited for); 0: none.
  std::uint64_t ready_ns = 0;
};
// Returns the launch's cudaError_t: cudaErrorInvalidValue outside a group,
// cudaErrorLaunchTimeout when a rank did not arrive within the timeout.
int Collective(const CollectiveDesc& desc);

// Makes this rank a straggler: its next `count` collectives (count < 0: until
// cleared with 0) arrive `delay_ns` late, as if the work before them had run
// that much longer. Reset clears it.
void SetCollectiveDelay(std::uint64_t delay_ns, int count = 1);

// The kernel name of a collective, and the ring model's transfer time: the
// time from the last rank's arrival to the end, for `bytes` over `world_size` ranks.
std::string CollectiveKernelName(const CollectiveDesc& desc);
std::uint64_t RingTransferNs(CollectiveOp op, std::size_t bytes, int world_size, double bus_gbps,
                             std::uint64_t step_latency_ns);

// When the work queued so far on `stream` (null: the default stream) ends on
// the device: what an event recorded there now would wait for.
std::uint64_t StreamReadyNs(CUstream stream = nullptr);
// The next work on `stream` starts no earlier than `ready_ns`, as after
// cudaStreamWaitEvent on an event that completes then (StreamReadyNs of another stream).
void StreamWaitUntil(CUstream stream, std::uint64_t ready_ns);

// --- Management library (NVML) -----------------------------------------------
//
// libnvidia-ml.so.1 (nvml.dll on Windows), built beside this library, answers
// the NVML entry points from a small physical model of each configured device
// (NVML lists them all, in configuration order, whatever CUDA_VISIBLE_DEVICES
// hides or reorders for CUDA). Devices below are NVML indices.
//
// Power follows the share of the device's thread slots the running kernels
// fill: idle_mw + (busy_mw - idle_mw) * occupancy, held at power_limit_mw,
// which then lowers the SM and graphics clocks in proportion and sets the
// power-cap reason. Temperature moves towards ambient_c + c_per_watt * power
// with time constant tau_ms; at or above slowdown_c the clocks drop by a fifth
// and the thermal reason is set. The energy counter integrates power.
// Utilisation is the busy share of the last utilisation_window_ms (memory:
// that times mem_busy_percent / 100); PCIe throughput the host copies of that
// window. Memory used is the device's live allocations.
struct PowerModel {
  unsigned idle_mw = 35000;
  unsigned busy_mw = 220000;
  unsigned power_limit_mw = 250000;
  double ambient_c = 30.0;
  double c_per_watt = 0.2;
  double tau_ms = 2000.0;
  unsigned slowdown_c = 87;
  unsigned clk_sm_mhz = 1800;
  unsigned clk_mem_mhz = 7000;
  unsigned mem_busy_percent = 40;
  unsigned utilisation_window_ms = 100;
  unsigned long long energy_start_mj = 0;  // the counter when the model starts
};
// The model of a device, and a new one for it (its state starts afresh: the
// temperature at ambient, the energy counter at energy_start_mj). Reset and
// ConfigureDevices give each device its default model; the defaults differ
// per index (device 1 draws less and heats faster than device 0).
PowerModel GetPowerModel(int device);
void SetPowerModel(int device, const PowerModel& model);
// False: nvmlInit_v2 fails with NVML_ERROR_LIBRARY_NOT_FOUND (12), as a
// loader that found no library would leave a caller. Reset: present.
void SetNvmlPresent(bool present);
// The entry point (e.g. "nvmlDeviceGetTotalEnergyConsumption") answers
// NVML_ERROR_NOT_SUPPORTED (3) for the device.
void SetNvmlUnsupported(int device, std::string_view entry_point, bool unsupported = true);
// From now on every call about the device answers NVML_ERROR_GPU_IS_LOST (15).
void LoseNvmlDevice(int device);
// What the model reads now, in NVML's units.
struct NvmlReading {
  unsigned power_mw = 0;
  unsigned long long energy_mj = 0;
  unsigned temp_c = 0;
  unsigned clk_sm_mhz = 0;
  bool power_capped = false;
  bool thermal_slowdown = false;
  unsigned util_gpu = 0;
  unsigned long long used_bytes = 0;
};
NvmlReading ReadNvml(int device);
// Calls of an NVML entry point (name without version suffix) since the last
// Reset; `device` -1 counts the calls about any device (and about none).
std::uint64_t NvmlCallCount(std::string_view entry_point, int device = -1);
// nvmlInit_v2 calls that succeeded and nvmlShutdown calls since the process
// started (Reset leaves them), and the library's reference count now.
struct NvmlLifecycle {
  std::uint64_t inits = 0;
  std::uint64_t shutdowns = 0;
  int references = 0;
};
NvmlLifecycle NvmlLifecycleCounts();
// InjectResult and InjectDelay work on the NVML entry points too, by the
// same names ("nvmlInit", "nvmlDeviceGetPowerUsage", ...).

// --- Introspection for tests --------------------------------------------------

// Number of activity records dropped because no buffer was available.
std::uint64_t DroppedRecords();

// Source look-ups (cuptiGetSassToSourceCorrelation) since the last Reset:
// every call, whatever it answered; the images read (parsed) to answer them,
// each once while it stays at its address unchanged; the images kept.
struct SourceLookupStats {
  std::uint64_t lookups = 0;
  std::uint64_t image_reads = 0;
  std::size_t images_held = 0;
};
SourceLookupStats SourceLookups();

// Calls of the runtime or driver entry point with CUPTI callback id
// `callback_id` of `domain` (CUPTI_CB_DOMAIN_RUNTIME_API or
// CUPTI_CB_DOMAIN_DRIVER_API) since the last Reset, made by anyone (a
// recorder's own queries included), subscribed or not. Calls refused before
// they begin (no driver, driver not initialised) are not counted.
std::uint64_t ApiCallCount(std::uint32_t domain, std::uint32_t callback_id);

}  // namespace kovra::sim
