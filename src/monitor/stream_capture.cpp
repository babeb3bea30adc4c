#include "monitor/stream_capture.h"

#include <cuda.h>
#include <cudaTypedefs.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <array>
#include <atomic>
#include <initializer_list>
#include <string_view>

#include "monitor/api_context.h"

namespace kovra::monitor {
namespace {

using StreamReader = CUstream (*)(const void* params);

// The stream member of a parameter block, whatever the call names it: the
// runtime's `stream`, the driver's `hStream`, or the launch configuration's
// (cudaLaunchKernelExC, cuLaunchKernelEx). A block without any does not
// compile, so the table below cannot list a call that has no stream.
template <typename Params>
CUstream ReadStream(const void* raw) {
  const auto* p = static_cast<const Params*>(raw);
  if constexpr (requires { p->stream; }) {
    return p->stream;
  } else if constexpr (requires { p->hStream; }) {
    return p->hStream;
  } else if constexpr (requires { p->config->stream; }) {
    return p->config != nullptr ? p->config->stream : nullptr;
  } else {
    static_assert(requires { p->config->hStream; }, "a call listed with a stream has one");
    return p->config != nullptr ? p->config->hStream : nullptr;
  }
}

// The per-thread-default-stream forms (_ptsz) take stream 0 as the calling
// thread's default stream, not the legacy one.
constexpr bool PerThreadName(std::string_view name) { return name.find("_ptsz") != std::string_view::npos; }

struct StreamEntry {
  std::uint32_t id = 0;
  StreamReader read = nullptr;  // null for kUnreadable
  StreamParameter kind = StreamParameter::kNone;
  bool per_thread = false;
};

struct StreamInfo {
  StreamReader read = nullptr;
  StreamParameter kind = StreamParameter::kNone;
  bool per_thread = false;
};

template <std::size_t N>
constexpr std::array<StreamInfo, N> Table(std::initializer_list<StreamEntry> entries) {
  std::array<StreamInfo, N> table{};
  for (const StreamEntry& e : entries) {
    table[e.id] = {e.read, e.kind, e.per_thread};
  }
  return table;
}

#define RT(name) \
  {CUPTI_RUNTIME_TRACE_CBID_##name, &ReadStream<name##_params>, StreamParameter::kReadable, PerThreadName(#name)}
#define DRV(name) \
  {CUPTI_DRIVER_TRACE_CBID_##name, &ReadStream<name##_params>, StreamParameter::kReadable, PerThreadName(#name)}
#define RT_UNREADABLE(name) {CUPTI_RUNTIME_TRACE_CBID_##name, nullptr, StreamParameter::kUnreadable, false}
#define DRV_UNREADABLE(name) {CUPTI_DRIVER_TRACE_CBID_##name, nullptr, StreamParameter::kUnreadable, false}

// Every launch, graph launch, copy and set that issues its work into a
// stream. Synchronous copies and sets, and cuLaunch/cuLaunchGrid, are not
// listed: they use a default stream that no capture takes (a synchronous call
// on a capturing per-thread stream is refused). A test reads the toolkit's
// headers to keep this complete.
constexpr auto kRuntime = Table<CUPTI_RUNTIME_TRACE_CBID_SIZE>({
    RT(cudaLaunchKernel_v7000), RT(cudaLaunchKernel_ptsz_v7000), RT(cudaLaunchCooperativeKernel_v9000),
    RT(cudaLaunchCooperativeKernel_ptsz_v9000), RT(cudaLaunchKernelExC_v11060), RT(cudaLaunchKernelExC_ptsz_v11060),
    RT(cudaGraphLaunch_v10000), RT(cudaGraphLaunch_ptsz_v10000),
    RT(cudaMemcpyAsync_v3020), RT(cudaMemcpyToArrayAsync_v3020), RT(cudaMemcpyFromArrayAsync_v3020),
    RT(cudaMemcpy2DAsync_v3020), RT(cudaMemcpy2DToArrayAsync_v3020), RT(cudaMemcpy2DFromArrayAsync_v3020),
    RT(cudaMemcpyToSymbolAsync_v3020), RT(cudaMemcpyFromSymbolAsync_v3020), RT(cudaMemcpy3DAsync_v3020),
    RT(cudaMemcpyPeerAsync_v4000), RT(cudaMemcpy3DPeerAsync_v4000), RT(cudaMemcpyAsync_ptsz_v7000),
    RT(cudaMemcpyToArrayAsync_ptsz_v7000), RT(cudaMemcpyFromArrayAsync_ptsz_v7000), RT(cudaMemcpy2DAsync_ptsz_v7000),
    RT(cudaMemcpy2DToArrayAsync_ptsz_v7000), RT(cudaMemcpy2DFromArrayAsync_ptsz_v7000),
    RT(cudaMemcpyToSymbolAsync_ptsz_v7000), RT(cudaMemcpyFromSymbolAsync_ptsz_v7000),
    RT(cudaMemcpy3DAsync_ptsz_v7000), RT(cudaMemcpy3DPeerAsync_ptsz_v7000), RT(cudaMemcpyBatchAsync_v13000), RT(cudaMemcpyBatchAsync_ptsz_v13000), RT(cudaMemcpy3DBatchAsync_v13000),
    RT(cudaMemcpy3DBatchAsync_ptsz_v13000),
    RT(cudaMemsetAsync_v3020), RT(cudaMemset2DAsync_v3020), RT(cudaMemset3DAsync_v3020),
    RT(cudaMemsetAsync_ptsz_v7000), RT(cudaMemset2DAsync_ptsz_v7000), RT(cudaMemset3DAsync_ptsz_v7000),
    // The <<<>>> entry has no parameter block in the headers (the driver
    // launch it makes shows the stream); cudaLaunch took the stream of an
    // earlier cudaConfigureCall; a multi-device launch has one per device.
    RT_UNREADABLE(__cudaLaunchKernel_v13000), RT_UNREADABLE(__cudaLaunchKernel_ptsz_v13000),
    RT_UNREADABLE(cudaLaunch_v3020), RT_UNREADABLE(cudaLaunch_ptsz_v7000),
    RT_UNREADABLE(cudaLaunchCooperativeKernelMultiDevice_v9000),
    // The 12.8 batch copies are gone from the CUDA 13 runtime, their
    // parameter blocks from its headers.
    RT_UNREADABLE(cudaMemcpyBatchAsync_v12080), RT_UNREADABLE(cudaMemcpyBatchAsync_ptsz_v12080),
    RT_UNREADABLE(cudaMemcpy3DBatchAsync_v12080), RT_UNREADABLE(cudaMemcpy3DBatchAsync_ptsz_v12080),
});

constexpr auto kDriver = Table<CUPTI_DRIVER_TRACE_CBID_SIZE>({
    DRV(cuLaunchGridAsync), DRV(cuLaunchKernel), DRV(cuLaunchKernel_ptsz), DRV(cuLaunchCooperativeKernel),
    DRV(cuLaunchCooperativeKernel_ptsz), DRV(cuLaunchKernelEx), DRV(cuLaunchKernelEx_ptsz), DRV(cuGraphLaunch),
    DRV(cuGraphLaunch_ptsz),
    DRV(cuMemcpyHtoDAsync), DRV(cuMemcpyDtoHAsync), DRV(cuMemcpyDtoDAsync), DRV(cuMemcpyHtoAAsync),
    DRV(cuMemcpyAtoHAsync), DRV(cuMemcpy2DAsync), DRV(cuMemcpy3DAsync), DRV(cuMemcpyHtoDAsync_v2),
    DRV(cuMemcpyDtoHAsync_v2), DRV(cuMemcpyDtoDAsync_v2), DRV(cuMemcpyAtoHAsync_v2), DRV(cuMemcpy2DAsync_v2),
    DRV(cuMemcpy3DAsync_v2), DRV(cuMemcpyHtoAAsync_v2), DRV(cuMemcpyAsync), DRV(cuMemcpyPeerAsync),
    DRV(cuMemcpy3DPeerAsync), DRV(cuMemcpyAsync_ptsz), DRV(cuMemcpyHtoAAsync_v2_ptsz),
    DRV(cuMemcpyAtoHAsync_v2_ptsz), DRV(cuMemcpyHtoDAsync_v2_ptsz), DRV(cuMemcpyDtoHAsync_v2_ptsz),
    DRV(cuMemcpyDtoDAsync_v2_ptsz), DRV(cuMemcpy2DAsync_v2_ptsz), DRV(cuMemcpy3DAsync_v2_ptsz),
    DRV(cuMemcpyPeerAsync_ptsz), DRV(cuMemcpy3DPeerAsync_ptsz), DRV(cuMemcpyBatchAsync), DRV(cuMemcpyBatchAsync_ptsz),
    DRV(cuMemcpy3DBatchAsync), DRV(cuMemcpy3DBatchAsync_ptsz), DRV(cuMemcpyBatchAsync_v2),
    DRV(cuMemcpyBatchAsync_v2_ptsz), DRV(cuMemcpy3DBatchAsync_v2), DRV(cuMemcpy3DBatchAsync_v2_ptsz),
    DRV(cuMemsetD8Async), DRV(cuMemsetD16Async), DRV(cuMemsetD32Async), DRV(cuMemsetD2D8Async),
    DRV(cuMemsetD2D16Async), DRV(cuMemsetD2D32Async), DRV(cuMemsetD8Async_ptsz), DRV(cuMemsetD16Async_ptsz),
    DRV(cuMemsetD32Async_ptsz), DRV(cuMemsetD2D8Async_ptsz), DRV(cuMemsetD2D16Async_ptsz),
    DRV(cuMemsetD2D32Async_ptsz),
    // The 64-bit forms of old have no parameter blocks in the headers.
    DRV_UNREADABLE(cuLaunchCooperativeKernelMultiDevice), DRV_UNREADABLE(cu64MemcpyHtoDAsync),
    DRV_UNREADABLE(cu64MemcpyDtoHAsync), DRV_UNREADABLE(cu64MemcpyDtoDAsync), DRV_UNREADABLE(cu64Memcpy2DAsync),
    DRV_UNREADABLE(cu64Memcpy3DAsync), DRV_UNREADABLE(cu64MemsetD8Async), DRV_UNREADABLE(cu64MemsetD16Async),
    DRV_UNREADABLE(cu64MemsetD32Async), DRV_UNREADABLE(cu64MemsetD2D8Async), DRV_UNREADABLE(cu64MemsetD2D16Async),
    DRV_UNREADABLE(cu64MemsetD2D32Async),
});

#undef RT
#undef DRV
#undef RT_UNREADABLE
#undef DRV_UNREADABLE

const StreamInfo* InfoOf(std::uint32_t domain, std::uint32_t callback_id) {
  if (domain == CUPTI_CB_DOMAIN_RUNTIME_API && callback_id < kRuntime.size()) return &kRuntime[callback_id];
  if (domain == CUPTI_CB_DOMAIN_DRIVER_API && callback_id < kDriver.size()) return &kDriver[callback_id];
  return nullptr;
}

// The driver's capture query, reached through the runtime's entry-point
// query so that the recorder never links the driver library. A look-up that
// failed (no driver yet) is tried again at the next call.
using DriverCaptureQuery = PFN_cuStreamIsCapturing_v10000;
DriverCaptureQuery DriverIsCapturing() {
  static std::atomic<DriverCaptureQuery> resolved{nullptr};
  DriverCaptureQuery fn = resolved.load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  void* address = nullptr;
  cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
  if (cudaGetDriverEntryPointByVersion("cuStreamIsCapturing", &address, CUDART_VERSION, cudaEnableDefault,
                                       &status) != cudaSuccess ||
      status != cudaDriverEntryPointSuccess || address == nullptr) {
    return nullptr;
  }
  fn = reinterpret_cast<DriverCaptureQuery>(address);
  resolved.store(fn, std::memory_order_release);
  return fn;
}

}  // namespace

StreamParameter StreamParameterOf(std::uint32_t domain, std::uint32_t callback_id) {
  const StreamInfo* info = InfoOf(domain, callback_id);
  return info != nullptr ? info->kind : StreamParameter::kNone;
}

CaptureAnswer CallIntoCapture(std::uint32_t domain, std::uint32_t callback_id, const void* params) {
  if (!CaptureInProgress()) return CaptureAnswer::kNotCaptured;
  const StreamInfo* info = InfoOf(domain, callback_id);
  if (info == nullptr || info->kind == StreamParameter::kNone) return CaptureAnswer::kNotCaptured;
  if (info->kind == StreamParameter::kUnreadable || params == nullptr) return CaptureAnswer::kUnknown;
  CUstream stream = info->read(params);
  if (stream == nullptr && info->per_thread) stream = CU_STREAM_PER_THREAD;
  // A query that fails names a stream the call itself will refuse (an
  // unknown handle, or the legacy stream while a capture forbids it), and a
  // refused call leaves no entry behind.
  if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    if (cudaStreamIsCapturing(stream, &status) != cudaSuccess) return CaptureAnswer::kNotCaptured;
    // An invalidated capture still holds the stream until it is ended.
    return status == cudaStreamCaptureStatusNone ? CaptureAnswer::kNotCaptured : CaptureAnswer::kCaptured;
  }
  const DriverCaptureQuery query = DriverIsCapturing();
  if (query == nullptr) return CaptureAnswer::kUnknown;
  CUstreamCaptureStatus status = CU_STREAM_CAPTURE_STATUS_NONE;
  if (query(stream, &status) != CUDA_SUCCESS) return CaptureAnswer::kNotCaptured;
  return status == CU_STREAM_CAPTURE_STATUS_NONE ? CaptureAnswer::kNotCaptured : CaptureAnswer::kCaptured;
}

}  // namespace kovra::monitor
