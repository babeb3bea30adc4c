// CUDA Graphs as far as stream capture takes them: capture kernels launched
// into a stream, instantiate the graph, launch it through the runtime or the
// driver. A graph launch is one API call with one correlation id; each of its
// kernel nodes runs as a kernel whose activity record carries the graph's id,
// the node's id and that correlation id.
#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <memory>

#include "callbacks.h"
#include "result_names.h"
#include "state.h"

using kovra::sim::ApiCall;
using kovra::sim::Machine;
using kovra::sim::NoDriver;

namespace kovra::sim {
cudaError_t RememberRuntimeError(cudaError_t e);  // runtime_api.cpp
}  // namespace kovra::sim

namespace {

cudaError_t Done(ApiCall& call, cudaError_t e) { return call.Exit(kovra::sim::RememberRuntimeError(e)); }

}  // namespace

#define KOVRA_GRAPH_RUNTIME_ENTRY(id, name, ...)                                                                   \
  if (NoDriver()) return kovra::sim::RememberRuntimeError(cudaErrorInsufficientDriver);                            \
  const id##_params params_{__VA_ARGS__};                                                                          \
  ApiCall call(CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_##id, name, &params_);                         \
  if (auto injected = call.Injected()) return Done(call, static_cast<cudaError_t>(*injected))

cudaError_t CUDARTAPI cudaStreamBeginCapture(cudaStream_t stream, enum cudaStreamCaptureMode mode) {
  KOVRA_GRAPH_RUNTIME_ENTRY(cudaStreamBeginCapture_v10000, "cudaStreamBeginCapture", stream, mode);
  CUctx_st* ctx = kovra::sim::RuntimeContext();
  if (ctx == nullptr) return Done(call, cudaErrorNoDevice);
  if (mode != cudaStreamCaptureModeGlobal && mode != cudaStreamCaptureModeThreadLocal &&
      mode != cudaStreamCaptureModeRelaxed) {
    return Done(call, cudaErrorInvalidValue);
  }
  // The machine's lock is released before the exit callbacks run.
  const cudaError_t result = [&] {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    CUstream_st* s = m.ResolveStreamLocked(ctx, stream);
    if (s == nullptr) return cudaErrorInvalidResourceHandle;
    // The legacy default stream synchronises with every other stream and
    // cannot be captured.
    if (s->is_default) return cudaErrorStreamCaptureUnsupported;
    if (s->capture != nullptr) return cudaErrorIllegalState;
    auto graph = std::make_unique<CUgraph_st>();
    graph->ctx = s->ctx;
    graph->id = m.next_graph_id_++;
    s->capture = graph.get();
    m.graphs_.insert(graph.get());
    m.owned_graphs_.push_back(std::move(graph));
    return cudaSuccess;
  }();
  return Done(call, result);
}

cudaError_t CUDARTAPI cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* pGraph) {
  KOVRA_GRAPH_RUNTIME_ENTRY(cudaStreamEndCapture_v10000, "cudaStreamEndCapture", stream, pGraph);
  CUctx_st* ctx = kovra::sim::RuntimeContext();
  if (ctx == nullptr) return Done(call, cudaErrorNoDevice);
  if (pGraph == nullptr) return Done(call, cudaErrorInvalidValue);
  const cudaError_t result = [&] {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    CUstream_st* s = m.ResolveStreamLocked(ctx, stream);
    if (s == nullptr) return cudaErrorInvalidResourceHandle;
    if (s->capture == nullptr) return cudaErrorIllegalState;
    *pGraph = s->capture;
    s->capture = nullptr;
    return cudaSuccess;
  }();
  return Done(call, result);
}

namespace {

// What cuStreamIsCapturing answers for `stream` of `ctx`. The legacy default
// stream waits for every blocking stream, so it cannot be used, nor asked,
// while one of them captures.
enum class CaptureQuery { kNone, kActive, kBadHandle, kImplicit };
CaptureQuery QueryCapture(CUctx_st* ctx, CUstream stream) {
  Machine& m = Machine::Get();
  std::lock_guard lock(m.mu_);
  CUstream_st* s = m.ResolveStreamLocked(ctx, stream);
  if (s == nullptr) return CaptureQuery::kBadHandle;
  const bool legacy = s->is_default && stream != CU_STREAM_PER_THREAD;
  if (legacy) {
    for (const CUstream_st* other : m.streams_) {
      if (other->ctx == ctx && other->capture != nullptr && !other->non_blocking) return CaptureQuery::kImplicit;
    }
  }
  return s->capture != nullptr ? CaptureQuery::kActive : CaptureQuery::kNone;
}

}  // namespace

cudaError_t CUDARTAPI cudaStreamIsCapturing(cudaStream_t stream, enum cudaStreamCaptureStatus* pCaptureStatus) {
  KOVRA_GRAPH_RUNTIME_ENTRY(cudaStreamIsCapturing_v10000, "cudaStreamIsCapturing", stream, pCaptureStatus);
  CUctx_st* ctx = kovra::sim::RuntimeContext();
  if (ctx == nullptr) return Done(call, cudaErrorNoDevice);
  if (pCaptureStatus == nullptr) return Done(call, cudaErrorInvalidValue);
  switch (QueryCapture(ctx, stream)) {
    case CaptureQuery::kBadHandle:
      return Done(call, cudaErrorInvalidResourceHandle);
    case CaptureQuery::kImplicit:
      return Done(call, cudaErrorStreamCaptureImplicit);
    case CaptureQuery::kActive:
      *pCaptureStatus = cudaStreamCaptureStatusActive;
      return Done(call, cudaSuccess);
    case CaptureQuery::kNone:
      break;
  }
  *pCaptureStatus = cudaStreamCaptureStatusNone;
  return Done(call, cudaSuccess);
}

CUresult CUDAAPI cuStreamIsCapturing(CUstream hStream, CUstreamCaptureStatus* captureStatus) {
  if (NoDriver()) return CUDA_ERROR_NO_DEVICE;
  if (!kovra::sim::DriverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
  const cuStreamIsCapturing_params params{hStream, captureStatus};
  ApiCall call(CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuStreamIsCapturing, "cuStreamIsCapturing",
               &params);
  if (auto injected = call.Injected()) return call.Exit(static_cast<CUresult>(*injected));
  if (captureStatus == nullptr) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  CUctx_st* ctx = kovra::sim::CurrentContext();
  if (ctx == nullptr) return call.Exit(CUDA_ERROR_INVALID_CONTEXT);
  switch (QueryCapture(ctx, hStream)) {
    case CaptureQuery::kBadHandle:
      return call.Exit(CUDA_ERROR_INVALID_HANDLE);
    case CaptureQuery::kImplicit:
      return call.Exit(CUDA_ERROR_STREAM_CAPTURE_IMPLICIT);
    case CaptureQuery::kActive:
      *captureStatus = CU_STREAM_CAPTURE_STATUS_ACTIVE;
      return call.Exit(CUDA_SUCCESS);
    case CaptureQuery::kNone:
      break;
  }
  *captureStatus = CU_STREAM_CAPTURE_STATUS_NONE;
  return call.Exit(CUDA_SUCCESS);
}

cudaError_t CUDARTAPI cudaGraphInstantiate(cudaGraphExec_t* pGraphExec, cudaGraph_t graph, unsigned long long flags) {
  KOVRA_GRAPH_RUNTIME_ENTRY(cudaGraphInstantiate_v12000, "cudaGraphInstantiate", pGraphExec, graph, flags);
  if (pGraphExec == nullptr) return Done(call, cudaErrorInvalidValue);
  const cudaError_t result = [&] {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    if (graph == nullptr || m.graphs_.count(graph) == 0) return cudaErrorInvalidValue;
    auto exec = std::make_unique<CUgraphExec_st>();
    exec->ctx = graph->ctx;
    exec->graph_id = graph->id;
    exec->nodes = graph->nodes;
    *pGraphExec = exec.get();
    m.graph_execs_.insert(exec.get());
    m.owned_graph_execs_.push_back(std::move(exec));
    return cudaSuccess;
  }();
  return Done(call, result);
}

cudaError_t CUDARTAPI cudaGraphLaunch(cudaGraphExec_t graphExec, cudaStream_t stream) {
  KOVRA_GRAPH_RUNTIME_ENTRY(cudaGraphLaunch_v10000, "cudaGraphLaunch", graphExec, stream);
  if (kovra::sim::RuntimeContext() == nullptr) return Done(call, cudaErrorNoDevice);
  const CUresult r = cuGraphLaunch(graphExec, stream);
  return Done(call, r == CUDA_ERROR_INVALID_VALUE ? cudaErrorInvalidValue : kovra::sim::ToRuntimeError(r));
}

cudaError_t CUDARTAPI cudaGraphExecDestroy(cudaGraphExec_t graphExec) {
  KOVRA_GRAPH_RUNTIME_ENTRY(cudaGraphExecDestroy_v10000, "cudaGraphExecDestroy", graphExec);
  bool live = false;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    // The object stays allocated, so a stale handle is an error, not a use after free.
    live = m.graph_execs_.erase(graphExec) != 0;
  }
  return Done(call, live ? cudaSuccess : cudaErrorInvalidValue);
}

cudaError_t CUDARTAPI cudaGraphDestroy(cudaGraph_t graph) {
  KOVRA_GRAPH_RUNTIME_ENTRY(cudaGraphDestroy_v10000, "cudaGraphDestroy", graph);
  bool live = false;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    live = m.graphs_.erase(graph) != 0;
  }
  return Done(call, live ? cudaSuccess : cudaErrorInvalidValue);
}

CUresult CUDAAPI cuGraphLaunch(CUgraphExec hGraphExec, CUstream hStream) {
  if (NoDriver()) return CUDA_ERROR_NO_DEVICE;
  // As every driver call but a few: refused untraced before cuInit.
  if (!kovra::sim::DriverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
  const cuGraphLaunch_params params{hGraphExec, hStream};
  ApiCall call(CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuGraphLaunch, "cuGraphLaunch", &params);
  if (auto injected = call.Injected()) return call.Exit(static_cast<CUresult>(*injected));
  std::vector<kovra::sim::GraphKernelNode> nodes;
  std::uint32_t graph_id = 0;
  CUctx_st* ctx = kovra::sim::CurrentContext();
  const CUresult checked = [&] {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    if (hGraphExec == nullptr || m.graph_execs_.count(hGraphExec) == 0) return CUDA_ERROR_INVALID_VALUE;
    if (ctx != hGraphExec->ctx) return CUDA_ERROR_INVALID_CONTEXT;
    CUstream_st* s = m.ResolveStreamLocked(ctx, hStream);
    if (s == nullptr) return CUDA_ERROR_INVALID_HANDLE;
    if (s->capture != nullptr) return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
    nodes = hGraphExec->nodes;
    graph_id = hGraphExec->graph_id;
    return CUDA_SUCCESS;
  }();
  if (checked != CUDA_SUCCESS) return call.Exit(checked);
  // The nodes form a chain, so they run one after the other on the stream.
  for (const kovra::sim::GraphKernelNode& node : nodes) {
    kovra::sim::KernelRun run;
    run.function = node.function;
    run.ctx = ctx;
    run.stream = hStream;
    for (int i = 0; i < 3; ++i) {
      run.grid[i] = node.grid[i];
      run.block[i] = node.block[i];
    }
    run.dynamic_shared = node.dynamic_shared;
    run.graph_id = graph_id;
    run.graph_node_id = node.id;
    const CUresult r = kovra::sim::RunKernel(run, call.correlation_id());
    if (r != CUDA_SUCCESS) return call.Exit(r);
  }
  return call.Exit(CUDA_SUCCESS);
}
