#include "monitor/kernel_launch_handler.h"

#include <cuda.h>
#include <cudaTypedefs.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>

#include "monitor/activity_buffers.h"
#include "monitor/clock_map.h"
#include "monitor/activity_record.h"
#include "monitor/api_context.h"
#include "monitor/callback_ids.h"
#include "monitor/cupti_backend.h"
#include "monitor/event_ring.h"
#include "monitor/occupancy.h"
#include "monitor/stream_capture.h"

namespace kovra::monitor {

namespace {

std::int32_t Extent(unsigned value) { return static_cast<std::int32_t>(value); }

// Threads per block of a launch shape, or 0 when an extent is not positive or
// the product leaves the range of int: the launch will fail, but its API
// entry is seen first and must not overflow.
std::int32_t ThreadsPerBlock(std::int32_t x, std::int32_t y, std::int32_t z) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (x <= 0 || y <= 0 || z <= 0) return 0;
  const std::int64_t xy = std::int64_t{x} * y;
  if (xy > kMax) return 0;
  const std::int64_t xyz = xy * z;
  return xyz > kMax ? 0 : static_cast<std::int32_t>(xyz);
}

// Occupancy answers by launch shape. The occupancy query is a CUDA call of its
// own (two, with the device look-up), and a training loop launches the same
// kernels with the same shapes over and over: each thread keeps the answers
// it got, so a launch whose shape the thread has seen makes no nested CUDA
// call. Keyed by context too, since the answer depends on the device. A
// refusal is kept as well, so a function the query cannot answer costs one
// query, not one per launch. A new session or a module load starts a new
// generation, so an address reused by another function never finds an old
// answer; so does a call that changes a function's attributes or cache
// configuration, or sets a legacy launch shape.
std::atomic<std::uint64_t> g_occupancy_generation{1};

struct OccupancyAnswer {
  std::uint64_t generation = 0;
  const void* context = nullptr;
  const void* function = nullptr;
  std::int32_t threads = 0;
  std::int32_t dyn_shared_bytes = 0;
  std::int32_t max_active_blocks = 0;
  float occupancy = 0.0f;
};
constexpr std::size_t kOccupancyCacheSize = 64;
thread_local std::array<OccupancyAnswer, kOccupancyCacheSize> t_occupancy_answers;

OccupancyAnswer& OccupancySlot(const void* context, const void* function, std::int32_t threads,
                               std::int32_t dyn_shared) {
  std::uint64_t h = reinterpret_cast<std::uintptr_t>(function) ^ (reinterpret_cast<std::uintptr_t>(context) << 7);
  h ^= (static_cast<std::uint64_t>(static_cast<std::uint32_t>(threads)) << 32) ^
       static_cast<std::uint32_t>(dyn_shared);
  h *= 0x9E3779B97F4A7C15ull;
  return t_occupancy_answers[(h >> 58) & (kOccupancyCacheSize - 1)];
}

// The driver's occupancy query, reached through the runtime's entry-point
// query so that the recorder never links the driver library. A look-up that
// failed (no driver yet) is tried again at the next driver launch.
using DriverOccupancyQuery = PFN_cuOccupancyMaxActiveBlocksPerMultiprocessor_v6050;
DriverOccupancyQuery DriverOccupancy() {
  static std::atomic<DriverOccupancyQuery> resolved{nullptr};
  DriverOccupancyQuery fn = resolved.load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  void* address = nullptr;
  cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
  if (cudaGetDriverEntryPointByVersion("cuOccupancyMaxActiveBlocksPerMultiprocessor", &address, CUDART_VERSION,
                                       cudaEnableDefault, &status) != cudaSuccess ||
      status != cudaDriverEntryPointSuccess || address == nullptr) {
    return nullptr;
  }
  fn = reinterpret_cast<DriverOccupancyQuery>(address);
  resolved.store(fn, std::memory_order_release);
  return fn;
}

// What an occupancy query came to.
enum class QueryOutcome {
  kAnswered,     // blocks and device are set
  kRefused,      // the API refused this function or shape: asking again gives the same
  kUnavailable,  // the driver's query could not be reached yet: worth asking again later
};

// Blocks per multiprocessor from the launch's own API, and the device it
// answered for.
QueryOutcome QueryBlocksPerSm(const void* function, LaunchApi api, const void* context, int threads,
                              std::size_t dyn_shared, int& blocks, int& device) {
  if (api == LaunchApi::kRuntime) {
    cudaGetDevice(&device);
    return cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, function, threads, dyn_shared) == cudaSuccess
               ? QueryOutcome::kAnswered
               : QueryOutcome::kRefused;
  }
  const DriverOccupancyQuery query = DriverOccupancy();
  if (query == nullptr) return QueryOutcome::kUnavailable;
  // A const_cast only: the handle is the CUfunction the launch passed.
  auto* f = static_cast<CUfunction>(const_cast<void*>(function));
  if (query(&blocks, f, threads, dyn_shared) != CUDA_SUCCESS) return QueryOutcome::kRefused;
  std::uint32_t id = 0;
  if (context != nullptr &&
      cuptiGetDeviceId(static_cast<CUcontext>(const_cast<void*>(context)), &id) == CUPTI_SUCCESS) {
    device = static_cast<int>(id);
  } else {
    cudaGetDevice(&device);
  }
  return QueryOutcome::kAnswered;
}

void SetShape(LaunchMetadata& m, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
              std::size_t shared) {
  m.grid_x = Extent(gx);
  m.grid_y = Extent(gy);
  m.grid_z = Extent(gz);
  m.block_x = Extent(bx);
  m.block_y = Extent(by);
  m.block_z = Extent(bz);
  m.dyn_shared_bytes = static_cast<std::int32_t>(shared);
}

template <typename Params>
void ReadRuntimeShape(const void* params, LaunchMetadata& m, const void*& function) {
  const auto* p = static_cast<const Params*>(params);
  SetShape(m, p->gridDim.x, p->gridDim.y, p->gridDim.z, p->blockDim.x, p->blockDim.y, p->blockDim.z, p->sharedMem);
  function = p->func;
}

template <typename Params>
bool ReadRuntimeConfig(const void* params, LaunchMetadata& m, const void*& function) {
  const auto* p = static_cast<const Params*>(params);
  if (p->config == nullptr) return false;
  const cudaLaunchConfig_t& c = *p->config;
  SetShape(m, c.gridDim.x, c.gridDim.y, c.gridDim.z, c.blockDim.x, c.blockDim.y, c.blockDim.z, c.dynamicSmemBytes);
  function = p->func;
  return true;
}

template <typename Params>
void ReadDriverShape(const void* params, LaunchMetadata& m, const void*& function) {
  const auto* p = static_cast<const Params*>(params);
  SetShape(m, p->gridDimX, p->gridDimY, p->gridDimZ, p->blockDimX, p->blockDimY, p->blockDimZ, p->sharedMemBytes);
  function = p->f;
}

template <typename Params>
bool ReadDriverConfig(const void* params, LaunchMetadata& m, const void*& function) {
  const auto* p = static_cast<const Params*>(params);
  if (p->config == nullptr) return false;
  const CUlaunchConfig& c = *p->config;
  SetShape(m, c.gridDimX, c.gridDimY, c.gridDimZ, c.blockDimX, c.blockDimY, c.blockDimZ, c.sharedMemBytes);
  function = p->f;
  return true;
}

// A legacy launch: the grid from its parameters (cuLaunch runs one block),
// the rest from what the legacy calls set on the function earlier.
bool ReadLegacyShape(const LegacyLaunchShapes& shapes, const void* f, int width, int height, LaunchMetadata& m,
                     const void*& function) {
  const std::optional<LegacyLaunchShapes::Shape> s = shapes.Find(f);
  if (!s) return false;
  const auto extent = [](int v) { return static_cast<unsigned>(std::max(v, 0)); };
  SetShape(m, extent(width), extent(height), 1, static_cast<unsigned>(s->x), static_cast<unsigned>(s->y),
           static_cast<unsigned>(s->z), s->shared_bytes);
  function = f;
  return true;
}

bool IsLegacyLaunch(std::uint32_t domain, std::uint32_t id) {
  return domain == CUPTI_CB_DOMAIN_DRIVER_API &&
         (id == CUPTI_DRIVER_TRACE_CBID_cuLaunch || id == CUPTI_DRIVER_TRACE_CBID_cuLaunchGrid ||
          id == CUPTI_DRIVER_TRACE_CBID_cuLaunchGridAsync);
}

// The calls that change what the occupancy query answers for a function
// other than through the launch's own shape: its attributes (the dynamic
// shared memory it may use, its shared memory carveout), its cache and shared
// memory configuration.
bool IsFunctionAttributeCall(std::uint32_t domain, std::uint32_t id) {
  if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
    return id == CUPTI_RUNTIME_TRACE_CBID_cudaFuncSetAttribute_v9000 ||
           id == CUPTI_RUNTIME_TRACE_CBID_cudaFuncSetCacheConfig_v3020 ||
           id == CUPTI_RUNTIME_TRACE_CBID_cudaFuncSetSharedMemConfig_v4020 ||
           id == CUPTI_RUNTIME_TRACE_CBID_cudaKernelSetAttributeForDevice_v12060;
  }
  return domain == CUPTI_CB_DOMAIN_DRIVER_API &&
         (id == CUPTI_DRIVER_TRACE_CBID_cuFuncSetAttribute || id == CUPTI_DRIVER_TRACE_CBID_cuFuncSetCacheConfig ||
          id == CUPTI_DRIVER_TRACE_CBID_cuFuncSetSharedMemConfig ||
          id == CUPTI_DRIVER_TRACE_CBID_cuKernelSetAttribute || id == CUPTI_DRIVER_TRACE_CBID_cuKernelSetCacheConfig);
}

// What the handler does with each callback id, worked out once from the
// predicates here: every CUDA call of the process asks IsHandled, every launch
// four times, and the callback path then reads one byte instead of running
// the predicates again.
enum CallFlag : std::uint8_t {
  kLaunchCall = 1,          // starts kernels: a kernel or graph launch
  kCaptureBeginCall = 2,    // begins a stream capture
  kCaptureEndCall = 4,      // ends one
  kLegacyShapeCall = 8,     // sets a legacy launch's shape
  kAttributeCall = 16,      // changes a function's attributes
  kLegacyLaunchCall = 32,   // a legacy launch
  kGraphLaunchCall = 64,    // a graph launch: one call, a record per node
  kMultiDeviceCall = 128,   // may launch on several devices, a record each
};

struct CallFlagTable {
  std::array<std::uint8_t, CUPTI_RUNTIME_TRACE_CBID_SIZE> runtime{};
  std::array<std::uint8_t, CUPTI_DRIVER_TRACE_CBID_SIZE> driver{};
};

bool IsCaptureBoundary(std::uint32_t domain, std::uint32_t id, bool& begins);
bool IsLegacyShapeCall(std::uint32_t domain, std::uint32_t id);

std::uint8_t WorkOutCallFlags(std::uint32_t domain, std::uint32_t id) {
  std::uint8_t flags = 0;
  const ApiCallKind kind = ClassifyApiCall(domain, id);
  if (kind == ApiCallKind::kKernelLaunch || kind == ApiCallKind::kGraphLaunch) flags |= kLaunchCall;
  if (kind == ApiCallKind::kGraphLaunch) flags |= kGraphLaunchCall;
  if (domain == CUPTI_CB_DOMAIN_DRIVER_API && id == CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernelMultiDevice) {
    flags |= kMultiDeviceCall;
  }
  if (bool begins = false; IsCaptureBoundary(domain, id, begins)) flags |= begins ? kCaptureBeginCall : kCaptureEndCall;
  if (IsLegacyShapeCall(domain, id)) flags |= kLegacyShapeCall;
  if (IsFunctionAttributeCall(domain, id)) flags |= kAttributeCall;
  if (IsLegacyLaunch(domain, id)) flags |= kLegacyLaunchCall;
  return flags;
}

CallFlagTable WorkOutCallFlagTable() {
  CallFlagTable table;
  for (std::uint32_t id = 0; id < table.runtime.size(); ++id) {
    table.runtime[id] = WorkOutCallFlags(CUPTI_CB_DOMAIN_RUNTIME_API, id);
  }
  for (std::uint32_t id = 0; id < table.driver.size(); ++id) {
    table.driver[id] = WorkOutCallFlags(CUPTI_CB_DOMAIN_DRIVER_API, id);
  }
  return table;
}

const CallFlagTable g_call_flags = WorkOutCallFlagTable();

std::uint8_t CallFlags(std::uint32_t domain, std::uint32_t id) {
  if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) return id < g_call_flags.runtime.size() ? g_call_flags.runtime[id] : 0;
  if (domain == CUPTI_CB_DOMAIN_DRIVER_API) return id < g_call_flags.driver.size() ? g_call_flags.driver[id] : 0;
  return 0;
}

// An attribute call forgets every cached occupancy answer, refusals
// included, once it is done, whether or not a session records: such calls
// are rare set-up calls, and an answer kept across one could be wrong (a
// function allowed more dynamic shared memory fits blocks it did not).
// True when the call was one.
bool TrackAttributeChange(std::uint8_t flags, const void* raw) {
  if ((flags & kAttributeCall) == 0) return false;
  if (static_cast<const CUpti_CallbackData*>(raw)->callbackSite == CUPTI_API_EXIT) InvalidateOccupancyCache();
  return true;
}

// The calls that set a legacy launch's shape.
bool IsLegacyShapeCall(std::uint32_t domain, std::uint32_t id) {
  return domain == CUPTI_CB_DOMAIN_DRIVER_API &&
         (id == CUPTI_DRIVER_TRACE_CBID_cuFuncSetBlockShape || id == CUPTI_DRIVER_TRACE_CBID_cuFuncSetSharedSize);
}

// Reads the launch configuration of the calls whose parameters hold it, or
// (legacy launches) that earlier calls set, into `m` and the launched
// function into `function`; false for other calls. Each id is read with its
// own parameter struct. Not here: the <<<>>> entry (__cudaLaunchKernel), whose
// parameters the headers do not describe; it gets its configuration from the
// driver launch it makes (see HandleNestedCallback).
bool ReadLaunchShape(std::uint32_t domain, std::uint32_t id, const void* params, const LegacyLaunchShapes& legacy,
                     LaunchMetadata& m, const void*& function) {
  if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
    switch (id) {
      case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000:
        ReadRuntimeShape<cudaLaunchKernel_v7000_params>(params, m, function);
        return true;
      case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_ptsz_v7000:
        ReadRuntimeShape<cudaLaunchKernel_ptsz_v7000_params>(params, m, function);
        return true;
      case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_v9000:
        ReadRuntimeShape<cudaLaunchCooperativeKernel_v9000_params>(params, m, function);
        return true;
      case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_ptsz_v9000:
        ReadRuntimeShape<cudaLaunchCooperativeKernel_ptsz_v9000_params>(params, m, function);
        return true;
      case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_v11060:
        return ReadRuntimeConfig<cudaLaunchKernelExC_v11060_params>(params, m, function);
      case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_ptsz_v11060:
        return ReadRuntimeConfig<cudaLaunchKernelExC_ptsz_v11060_params>(params, m, function);
      default:
        return false;
    }
  }
  if (domain == CUPTI_CB_DOMAIN_DRIVER_API) {
    switch (id) {
      case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel:
        ReadDriverShape<cuLaunchKernel_params>(params, m, function);
        return true;
      case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz:
        ReadDriverShape<cuLaunchKernel_ptsz_params>(params, m, function);
        return true;
      case CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel:
        ReadDriverShape<cuLaunchCooperativeKernel_params>(params, m, function);
        return true;
      case CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel_ptsz:
        ReadDriverShape<cuLaunchCooperativeKernel_ptsz_params>(params, m, function);
        return true;
      case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx:
        return ReadDriverConfig<cuLaunchKernelEx_params>(params, m, function);
      case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx_ptsz:
        return ReadDriverConfig<cuLaunchKernelEx_ptsz_params>(params, m, function);
      case CUPTI_DRIVER_TRACE_CBID_cuLaunch: {
        const auto* p = static_cast<const cuLaunch_params*>(params);
        return ReadLegacyShape(legacy, p->f, 1, 1, m, function);
      }
      case CUPTI_DRIVER_TRACE_CBID_cuLaunchGrid: {
        const auto* p = static_cast<const cuLaunchGrid_params*>(params);
        return ReadLegacyShape(legacy, p->f, p->grid_width, p->grid_height, m, function);
      }
      case CUPTI_DRIVER_TRACE_CBID_cuLaunchGridAsync: {
        const auto* p = static_cast<const cuLaunchGridAsync_params*>(params);
        return ReadLegacyShape(legacy, p->f, p->grid_width, p->grid_height, m, function);
      }
      case CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernelMultiDevice: {
        // One launch per device, all of one shape (the driver insists): the
        // first one's.
        const auto* p = static_cast<const cuLaunchCooperativeKernelMultiDevice_params*>(params);
        if (p->launchParamsList == nullptr || p->numDevices == 0) return false;
        const CUDA_LAUNCH_PARAMS& l = p->launchParamsList[0];
        SetShape(m, l.gridDimX, l.gridDimY, l.gridDimZ, l.blockDimX, l.blockDimY, l.blockDimZ, l.sharedMemBytes);
        function = l.function;
        return true;
      }
      default:
        return false;
    }
  }
  return false;
}

// Kernel records a launch makes beyond its first: one per further device of
// a multi-device launch.
std::uint32_t ExtraRecords(std::uint32_t domain, std::uint32_t id, const void* params) {
  if (domain != CUPTI_CB_DOMAIN_DRIVER_API || id != CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernelMultiDevice ||
      params == nullptr) {
    return 0;
  }
  const auto* p = static_cast<const cuLaunchCooperativeKernelMultiDevice_params*>(params);
  return p->launchParamsList != nullptr && p->numDevices > 1 ? p->numDevices - 1 : 0;
}

// The calls that begin and end a stream capture.
bool IsCaptureBoundary(std::uint32_t domain, std::uint32_t id, bool& begins) {
  if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
    switch (id) {
      case CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCapture_v10000:
      case CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCapture_ptsz_v10000:
      case CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCaptureToGraph_v12030:
      case CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCaptureToGraph_ptsz_v12030:
        begins = true;
        return true;
      case CUPTI_RUNTIME_TRACE_CBID_cudaStreamEndCapture_v10000:
      case CUPTI_RUNTIME_TRACE_CBID_cudaStreamEndCapture_ptsz_v10000:
        begins = false;
        return true;
      default:
        return false;
    }
  }
  if (domain == CUPTI_CB_DOMAIN_DRIVER_API) {
    switch (id) {
      case CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture:
      case CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture_ptsz:
      case CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture_v2:
      case CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture_v2_ptsz:
      case CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCaptureToGraph:
      case CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCaptureToGraph_ptsz:
        begins = true;
        return true;
      case CUPTI_DRIVER_TRACE_CBID_cuStreamEndCapture:
      case CUPTI_DRIVER_TRACE_CBID_cuStreamEndCapture_ptsz:
        begins = false;
        return true;
      default:
        return false;
    }
  }
  return false;
}

// The launch this thread is inside and whether its entry has its launch
// configuration, so that the driver launch a runtime launch makes knows at
// once whether it has anything to add.
struct OuterLaunch {
  std::uint32_t correlation_id = 0;
  bool has_details = false;
  bool capture_unknown = false;  // its stream is for the nested launch to show
};
thread_local OuterLaunch t_outer_launch;

}  // namespace

bool KernelLaunchHandler::IsHandled(std::uint32_t domain, std::uint32_t callback_id) const {
  return CallFlags(domain, callback_id) != 0;
}

void KernelLaunchHandler::TrackLegacyShape(std::uint32_t domain, std::uint32_t callback_id, std::uint8_t flags,
                                           const void* raw) {
  const auto* data = static_cast<const CUpti_CallbackData*>(raw);
  if (data->functionParams == nullptr) return;
  if ((flags & kLegacyShapeCall) != 0) {
    // Kept whether or not a session is recording: the launch may come later.
    if (data->callbackSite != CUPTI_API_EXIT || CallFailed(data)) return;
    if (callback_id == CUPTI_DRIVER_TRACE_CBID_cuFuncSetBlockShape) {
      const auto* p = static_cast<const cuFuncSetBlockShape_params*>(data->functionParams);
      legacy_shapes_.SetBlock(p->hfunc, p->x, p->y, p->z);
    } else {
      const auto* p = static_cast<const cuFuncSetSharedSize_params*>(data->functionParams);
      legacy_shapes_.SetSharedBytes(p->hfunc, p->bytes);
    }
    InvalidateOccupancyCache();
    return;
  }
  if (!legacy_shapes_.used() || data->callbackSite != CUPTI_API_ENTER || domain != CUPTI_CB_DOMAIN_DRIVER_API ||
      (flags & kLegacyLaunchCall) != 0) {
    return;
  }
  if (callback_id == CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernelMultiDevice) {
    // Every device's function, not only the first one's.
    const auto* p = static_cast<const cuLaunchCooperativeKernelMultiDevice_params*>(data->functionParams);
    for (unsigned i = 0; p->launchParamsList != nullptr && i < p->numDevices; ++i) {
      legacy_shapes_.Forget(p->launchParamsList[i].function);
    }
    return;
  }
  LaunchMetadata scratch;
  const void* function = nullptr;
  if (ReadLaunchShape(domain, callback_id, data->functionParams, legacy_shapes_, scratch, function)) {
    legacy_shapes_.Forget(function);
  }
}

std::vector<std::uint32_t> KernelLaunchHandler::GetDomains() const {
  return {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_CB_DOMAIN_DRIVER_API};
}

std::vector<std::uint32_t> KernelLaunchHandler::GetActivityKinds() const {
  return {CUPTI_ACTIVITY_KIND_KERNEL, CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL};
}

void KernelLaunchHandler::HandleCallback(std::uint32_t domain, std::uint32_t callback_id, const void* raw) {
  const std::uint8_t flags = CallFlags(domain, callback_id);
  if (TrackAttributeChange(flags, raw)) return;
  // Legacy shapes matter only once a program has set one.
  if ((flags & kLegacyShapeCall) != 0 || legacy_shapes_.used()) TrackLegacyShape(domain, callback_id, flags, raw);
  if (!backend_->active() || (flags & kLegacyShapeCall) != 0) return;
  const auto* data = static_cast<const CUpti_CallbackData*>(raw);
  if ((flags & (kCaptureBeginCall | kCaptureEndCall)) != 0) {
    // Counted once the call is done: a capture that failed to begin never
    // began, and one that failed to end has ended all the same.
    if (data->callbackSite != CUPTI_API_EXIT) return;
    if ((flags & kCaptureBeginCall) == 0) {
      NoteCaptureEnded();
    } else if (!CallFailed(data)) {
      NoteCaptureBegun();
    }
    return;
  }
  if (data->callbackSite == CUPTI_API_EXIT) {
    backend_->RecordApiExit(data->correlationId, ApiClockNs(), CallFailed(data));
    return;
  }
  if (data->callbackSite == CUPTI_API_ENTER) RecordLaunchEntry(domain, callback_id, flags, *data);
}

// Out of line: its frame holds a whole entry, which the exit callbacks that
// share HandleCallback never need.
[[gnu::noinline]] void KernelLaunchHandler::RecordLaunchEntry(std::uint32_t domain, std::uint32_t callback_id,
                                                              std::uint8_t flags, const CUpti_CallbackData& call) {
  const CUpti_CallbackData* data = &call;
  const MonitorOptions& options = backend_->options();
  LaunchMetadata m;
  // A graph launch runs many kernels under its one correlation id.
  m.multi_record = (flags & kGraphLaunchCall) != 0;
  if ((flags & kMultiDeviceCall) != 0) m.extra_records = ExtraRecords(domain, callback_id, data->functionParams);
  const char* name = data->symbolName != nullptr     ? data->symbolName
                     : data->functionName != nullptr ? data->functionName
                                                     : "kernel_launch";
  FillApiSide(m, name, options.enable_stack_trace);
  const CaptureAnswer capture =
      CaptureInProgress() ? CallIntoCapture(domain, callback_id, data->functionParams) : CaptureAnswer::kNotCaptured;
  m.maybe_captured = capture != CaptureAnswer::kNotCaptured;

  const void* function = nullptr;
  if (options.enable_kernel_details && data->functionParams != nullptr &&
      ReadLaunchShape(domain, callback_id, data->functionParams, legacy_shapes_, m, function)) {
    m.has_details = true;
    const LaunchApi api = domain == CUPTI_CB_DOMAIN_DRIVER_API ? LaunchApi::kDriver : LaunchApi::kRuntime;
    ComputeLaunchOccupancy(m, function, api, data->context);
  }
  t_outer_launch = {data->correlationId, m.has_details, capture == CaptureAnswer::kUnknown};
  backend_->RecordApiEntry(data->correlationId, m, /*keep_details=*/true);
}

// A launch made inside another launch of the same correlation id: the driver
// launch that a runtime launch makes. Its entry time, scope and stack are not
// the user's and are ignored; only a launch configuration the outer call's
// parameters did not show (the <<<>>> entry) is taken from it.
void KernelLaunchHandler::HandleNestedCallback(std::uint32_t domain, std::uint32_t callback_id, const void* raw) {
  const std::uint8_t flags = CallFlags(domain, callback_id);
  // The exit of a nested launch (every runtime launch makes one) has nothing
  // to add: only attribute and legacy shape calls act at their exit.
  if ((flags & (kAttributeCall | kLegacyShapeCall)) == 0 &&
      static_cast<const CUpti_CallbackData*>(raw)->callbackSite == CUPTI_API_EXIT) {
    return;
  }
  if (TrackAttributeChange(flags, raw)) return;
  // Legacy shapes matter only once a program has set one.
  if ((flags & kLegacyShapeCall) != 0 || legacy_shapes_.used()) TrackLegacyShape(domain, callback_id, flags, raw);
  if (!backend_->active()) return;
  const auto* data = static_cast<const CUpti_CallbackData*>(raw);
  if (data->callbackSite != CUPTI_API_ENTER || data->functionParams == nullptr) return;
  if (t_outer_launch.correlation_id == data->correlationId && t_outer_launch.capture_unknown) {
    t_outer_launch.capture_unknown = false;
    const CaptureAnswer capture = CallIntoCapture(domain, callback_id, data->functionParams);
    if (capture != CaptureAnswer::kUnknown) {
      backend_->SetMaybeCaptured(data->correlationId, capture == CaptureAnswer::kCaptured);
    }
  }
  if (!backend_->options().enable_kernel_details) return;
  if (t_outer_launch.correlation_id == data->correlationId && t_outer_launch.has_details) return;
  AddNestedLaunchDetails(domain, callback_id, *data);
}

// Out of line: its frame holds a whole entry, which the usual nested call (a
// runtime launch whose own parameters showed the configuration) never needs.
[[gnu::noinline]] void KernelLaunchHandler::AddNestedLaunchDetails(std::uint32_t domain, std::uint32_t callback_id,
                                                                   const CUpti_CallbackData& data) {
  LaunchMetadata m;
  const void* function = nullptr;
  if (!ReadLaunchShape(domain, callback_id, data.functionParams, legacy_shapes_, m, function)) return;
  m.has_details = true;
  const LaunchApi api = domain == CUPTI_CB_DOMAIN_DRIVER_API ? LaunchApi::kDriver : LaunchApi::kRuntime;
  ComputeLaunchOccupancy(m, function, api, data.context);
  if (backend_->AddLaunchDetails(data.correlationId, m)) t_outer_launch = {data.correlationId, true};
}

void InvalidateOccupancyCache() { g_occupancy_generation.fetch_add(1, std::memory_order_relaxed); }

namespace {

QueryOutcome QueryLaunchOccupancy(LaunchMetadata& m, const void* function, LaunchApi api, const void* context) {
  const int threads = ThreadsPerBlock(m.block_x, m.block_y, m.block_z);
  int blocks = 0;
  int device = 0;
  const QueryOutcome outcome = QueryBlocksPerSm(function, api, context, threads,
                                                static_cast<std::size_t>(m.dyn_shared_bytes), blocks, device);
  if (outcome != QueryOutcome::kAnswered) return outcome;
  m.max_active_blocks = blocks;
  const DeviceLimits limits = DeviceLimitsCache::Instance().Get(device);
  if (limits.max_threads_per_sm > 0) {
    m.occupancy = static_cast<float>(threads) * static_cast<float>(blocks) /
                  static_cast<float>(limits.max_threads_per_sm);
  }
  return outcome;
}

}  // namespace

void ComputeLaunchOccupancy(LaunchMetadata& m, const void* function, LaunchApi api, const void* context) {
  const std::int32_t threads_per_block = ThreadsPerBlock(m.block_x, m.block_y, m.block_z);
  if (function == nullptr || threads_per_block == 0) return;
  const std::uint64_t generation = g_occupancy_generation.load(std::memory_order_relaxed);
  OccupancyAnswer* slot = nullptr;
  if (context != nullptr) {
    slot = &OccupancySlot(context, function, threads_per_block, m.dyn_shared_bytes);
    if (slot->generation == generation && slot->context == context && slot->function == function &&
        slot->threads == threads_per_block && slot->dyn_shared_bytes == m.dyn_shared_bytes) {
      m.max_active_blocks = slot->max_active_blocks;
      m.occupancy = slot->occupancy;
      return;
    }
  }
  // A refusal is kept like an answer (both leave 0 in the record): a function
  // the query cannot answer, say one the runtime does not know by the handle
  // launched, would otherwise cost two nested CUDA calls on every launch.
  // Only a query not reachable yet is asked again.
  if (QueryLaunchOccupancy(m, function, api, context) == QueryOutcome::kUnavailable) return;
  if (slot != nullptr) {
    *slot = {generation, context, function, threads_per_block, m.dyn_shared_bytes, m.max_active_blocks, m.occupancy};
  }
}

bool KernelLaunchHandler::HandleActivity(const void* raw, const ClockMap& clock) {
  const auto* base = static_cast<const CUpti_Activity*>(raw);
  if (base->kind != CUPTI_ACTIVITY_KIND_KERNEL && base->kind != CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) return false;
  const auto& k = *static_cast<const CUpti_ActivityKernel10*>(raw);

  const std::int32_t rate_ms = backend_->options().kernel_sample_rate_ms;
  if (rate_ms > 0 && !backend_->PassKernelGate(k.start, static_cast<std::uint64_t>(rate_ms) * 1'000'000)) {
    // No record will ever take the launch's entry: drop it now. A graph
    // launch's entry still serves the graph's other kernels.
    if (k.graphId == 0) backend_->ErasePending(k.correlationId);
    return true;
  }

  ActivityRecord a;
  a.kind = RecordKind::Kernel;
  a.device_id = k.deviceId;
  a.stream_id = k.streamId;
  a.corr_id = k.correlationId;
  CopyText(a.name, k.name != nullptr ? k.name : "kernel");
  a.start_ns = clock.ToHostNs(k.start);
  a.duration_ns = static_cast<std::int64_t>(k.end - k.start);
  a.dyn_shared_bytes = k.dynamicSharedMemory;
  a.static_shared_bytes = k.staticSharedMemory;
  a.num_regs = k.registersPerThread;
  a.local_mem_total = k.localMemoryTotal;
  a.cache_config_requested = static_cast<std::uint8_t>(k.cacheConfig.both & 0x0f);
  a.cache_config_executed = static_cast<std::uint8_t>((k.cacheConfig.both >> 4) & 0x0f);
  a.shared_mem_executed = k.sharedMemoryExecuted;
  a.graph_id = k.graphId;
  a.graph_node_id = k.graphId != 0 ? k.graphNodeId : 0;

  backend_->TakePending(k.correlationId, [&](const LaunchMetadata& e) {
    CopyApiSide(a, e);
    if (!e.has_details) return;
    a.has_details = true;
    a.grid_x = e.grid_x;
    a.grid_y = e.grid_y;
    a.grid_z = e.grid_z;
    a.block_x = e.block_x;
    a.block_y = e.block_y;
    a.block_z = e.block_z;
    a.occupancy = e.occupancy;
    a.max_active_blocks = e.max_active_blocks;
    a.local_bytes = static_cast<std::int32_t>(k.localMemoryPerThread);
    OccupancyInput in;
    in.threads_per_block = ThreadsPerBlock(a.block_x, a.block_y, a.block_z);
    in.num_regs = a.num_regs;
    in.static_shared_bytes = a.static_shared_bytes;
    in.dyn_shared_bytes = a.dyn_shared_bytes;
    in.max_active_blocks = a.max_active_blocks;
    const OccupancyBreakdown b =
        ComputeOccupancyBreakdown(in, DeviceLimitsCache::Instance().Get(static_cast<std::int32_t>(a.device_id)));
    a.reg_occupancy = b.reg_occupancy;
    a.smem_occupancy = b.smem_occupancy;
    a.warp_occupancy = b.warp_occupancy;
    a.block_occupancy = b.block_occupancy;
    CopyText(a.limiting_resource, b.limiting_resource);
  });
  GlobalEventRing().Push(a);
  return true;
}

}  // namespace kovra::monitor
