/*
 * Validates kernel launches, copies and sets against their context, stream and device limits,
 * places each on its stream's timeline through Machine::ScheduleLocked, feeds the NVML model, and
 * fills activity records of whichever kinds are enabled. Each entry point does its checks,
 * scheduling and record filling under Machine::mu_. It emits records to Activity only after
 * releasing the lock, stamped with the work's end time. Synchronous copies and sets then block the
 * host in WaitForDevice until the device clock passes that end. A capturing stream takes a kernel
 * as a graph node instead of running it, and refuses copies and sets.
 */
#include "work.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <cupti.h>
#include <cupti_pcsampling.h>

#include "activity.h"
#include "nvml_model.h"

namespace kovra::sim {
namespace {

// Bytes per ns of each kind of transfer.
std::uint64_t Bandwidth(CopyKind kind, MemoryKind src, MemoryKind dst) {
  // A copy counts as pinned when either end is pinned memory, which raises the host-device rate
  // from 8 to 24 bytes per ns.
  const bool pinned = src == MemoryKind::kPinned || dst == MemoryKind::kPinned;
  switch (kind) {
    case CopyKind::kHtoD:
    case CopyKind::kDtoH:
    case CopyKind::kHtoA:
    case CopyKind::kAtoH: return pinned ? 24 : 8;
    case CopyKind::kHtoH: return 10;
    case CopyKind::kPtoP: return 40;
    // Any other kind takes 800 bytes per ns; no branch returns zero, so the division in RecordCopy
    // always has a nonzero divisor.
    default: return 800;
  }
}

// A null context maps to device 0, so a peer record with a missing side reports device 0 there,
// and context id 0 below.
std::uint8_t DeviceOf(CUctx_st* ctx) { return static_cast<std::uint8_t>(ctx != nullptr ? ctx->device : 0); }

}  // namespace

void WaitForDevice(std::uint64_t end_ns) {
  // Until the device clock has passed the end: a sleep may end early (some
  // thread libraries round a short one down to nothing), and the device clock
  // may run at another rate than the host's.
  for (std::uint64_t now = NowNs(); now < end_ns; now = NowNs()) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(end_ns - now));
  }
}

// Meets any pending collective before taking the lock, and returns that call's error unchanged if
// it fails.
CUresult RunKernel(const KernelRun& run, std::uint32_t correlation_id) {
  Machine& m = Machine::Get();
  if (const CUresult met = MeetForPendingCollective(run.ctx, run.stream); met != CUDA_SUCCESS) return met;
  CUpti_ActivityKernel10 rec{};
  bool emit = false;
  std::uint64_t end = 0;
  std::vector<CUpti_ActivityPCSampling3> samples;
  {
    std::lock_guard lock(m.mu_);
    // Checks run in a fixed order: context, function, the function's module context, then stream.
    // A bad context is reported even when the function is also bad.
    if (run.ctx == nullptr || m.contexts_.count(run.ctx) == 0) return CUDA_ERROR_INVALID_CONTEXT;
    CUfunc_st* f = run.function;
    auto it = m.functions_.find(f);
    if (f == nullptr || it == m.functions_.end()) return CUDA_ERROR_INVALID_HANDLE;
    if (f->module->ctx != run.ctx) return CUDA_ERROR_INVALID_CONTEXT;
    // The stream is resolved from the handle as the caller passed it, and the result must belong
    // to the launching context.
    CUstream_st* stream = m.ResolveStreamLocked(run.ctx, run.stream);
    if (stream == nullptr || stream->ctx != run.ctx) return CUDA_ERROR_INVALID_HANDLE;
    const DeviceConfig& dev = m.devices_[static_cast<std::size_t>(run.ctx->device)].config;
    // Products are formed in 64 bits, so a 65535×65535×65535 grid (about 2.8e14 blocks) does not
    // wrap as it would in 32.
    const std::uint64_t threads_per_block = std::uint64_t{run.block[0]} * run.block[1] * run.block[2];
    const std::uint64_t blocks = std::uint64_t{run.grid[0]} * run.grid[1] * run.grid[2];
    if (threads_per_block == 0 || blocks == 0) return CUDA_ERROR_INVALID_VALUE;
    // The block may not exceed the smaller of the device's limit and the function's own limit.
    if (threads_per_block > static_cast<std::uint64_t>(std::min(dev.max_threads_per_block, f->max_threads_per_block))) {
      return CUDA_ERROR_INVALID_VALUE;
    }
    // Static plus dynamic shared memory must fit the device's opt-in per-block maximum.
    if (static_cast<std::size_t>(f->static_shared_bytes) + run.dynamic_shared > dev.shared_mem_per_block_optin) {
      return CUDA_ERROR_INVALID_VALUE;
    }
    // Warps round up: a 100-thread block with warp size 32 gives (100 + 31) / 32 = 4 warps.
    const std::uint64_t warps = (threads_per_block + static_cast<std::uint64_t>(dev.warp_size) - 1) /
                                static_cast<std::uint64_t>(dev.warp_size);
    // Registers are charged per whole warp: 4 warps × 40 registers × 32 lanes = 5120, checked
    // against regs_per_block.
    if (warps * static_cast<std::uint64_t>(f->registers) * static_cast<std::uint64_t>(dev.warp_size) >
        static_cast<std::uint64_t>(dev.regs_per_block)) {
      return CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES;
    }
    if (stream->capture != nullptr) {
      // Captured, not run: the graph's launches run it later.
      GraphKernelNode node;
      node.id = m.next_graph_node_id_++;
      node.function = f;
      for (int i = 0; i < 3; ++i) {
        node.grid[i] = run.grid[i];
        node.block[i] = run.block[i];
      }
      node.dynamic_shared = run.dynamic_shared;
      stream->capture->nodes.push_back(node);
      // A captured launch calls TakeNextKernelDuration just as a run does, but discards the value.
      TakeNextKernelDuration();
      return CUDA_SUCCESS;
    }
    // The duration falls back in order: the value from TakeNextKernelDuration, then the function's
    // fixed duration, then a default from the device, total thread count and instruction count.
    // Zero at each step means unset.
    std::uint64_t duration = TakeNextKernelDuration();
    if (duration == 0) duration = f->duration_ns;
    if (duration == 0) duration = DefaultKernelDurationNs(dev, threads_per_block * blocks, f->instruction_count);
    // Kernel-serialized PC sampling serialises kernels while it samples: a
    // kernel no longer overlaps work on the context's other streams.
    const PcSamplingState& pc = run.ctx->pc;
    // Serialization requires sampling enabled, kernel-serialized collection mode, and sampling
    // running: either started, or not under start/stop control at all.
    const bool serialized = pc.enabled && (pc.started || !pc.start_stop_control) &&
                            pc.collection_mode == CUPTI_PC_SAMPLING_COLLECTION_MODE_KERNEL_SERIALIZED;
    auto [start, stop] = m.ScheduleLocked(stream, duration, serialized);
    end = stop;
    {
      // The share of the device's thread slots the grid fills drives its power.
      const double slots = static_cast<double>(std::max(dev.multiprocessor_count, 1)) *
                           static_cast<double>(std::max(dev.max_threads_per_multiprocessor, 1));
      // Counts below 1 are raised to 1 so the division is never by zero. Occupancy is capped at 1:
      // 20480 threads over 10 SMs × 1024 slots gives 2.0, recorded as 1.0.
      const double occupancy = std::min(1.0, static_cast<double>(threads_per_block * blocks) / slots);
      nvml::RecordKernelLocked(m.devices_[static_cast<std::size_t>(run.ctx->device)].physical, start, stop,
                               occupancy);
    }
    // Sampling records are gathered under the lock but, like the kernel record, emitted only after
    // it is released.
    samples = ProfileKernelLocked(run.ctx, f, run, correlation_id, duration);

    Activity& act = Activity::Get();
    const bool concurrent = act.KindEnabled(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
    if (concurrent || act.KindEnabled(CUPTI_ACTIVITY_KIND_KERNEL)) {
      // One record per kernel: of the concurrent kind when that is enabled.
      emit = true;
      // A function-local static, so grid ids come from one process-wide counter starting at 1,
      // shared by every device and context.
      static std::atomic<std::int64_t> grid_ids{1};
      rec.kind = concurrent ? CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL : CUPTI_ACTIVITY_KIND_KERNEL;
      // Only the low four bits of the function's cache config go into the requested field.
      rec.cacheConfig.config.requested = static_cast<std::uint8_t>(f->cache_config & 0x0f);
      rec.cacheConfig.config.executed = 0;
      rec.sharedMemoryConfig = 0;
      rec.registersPerThread = static_cast<std::uint16_t>(f->registers);
      rec.start = start;
      rec.end = stop;
      rec.completed = stop;
      rec.deviceId = static_cast<std::uint32_t>(run.ctx->device);
      rec.contextId = run.ctx->uid;
      rec.streamId = stream->id;
      rec.gridX = static_cast<std::int32_t>(run.grid[0]);
      rec.gridY = static_cast<std::int32_t>(run.grid[1]);
      rec.gridZ = static_cast<std::int32_t>(run.grid[2]);
      rec.blockX = static_cast<std::int32_t>(run.block[0]);
      rec.blockY = static_cast<std::int32_t>(run.block[1]);
      rec.blockZ = static_cast<std::int32_t>(run.block[2]);
      rec.staticSharedMemory = f->static_shared_bytes;
      rec.dynamicSharedMemory = static_cast<std::int32_t>(run.dynamic_shared);
      rec.localMemoryPerThread = static_cast<std::uint32_t>(f->local_bytes_per_thread);
      // The driver reserves local memory for every thread the device can hold.
      const std::uint64_t local_total = static_cast<std::uint64_t>(f->local_bytes_per_thread) *
                                        static_cast<std::uint64_t>(dev.max_threads_per_multiprocessor) *
                                        static_cast<std::uint64_t>(dev.multiprocessor_count);
      // The 32-bit field saturates at UINT32_MAX while the _v2 field keeps the full product. For
      // example, 16 bytes × 2048 threads × 108 SMs = 3538944 fits both.
      rec.localMemoryTotal = static_cast<std::uint32_t>(std::min<std::uint64_t>(local_total, UINT32_MAX));
      rec.localMemoryTotal_v2 = local_total;
      rec.correlationId = correlation_id;
      rec.gridId = grid_ids.fetch_add(1);
      rec.name = f->name;
      rec.launchType = CUPTI_ACTIVITY_LAUNCH_TYPE_REGULAR;
      rec.graphId = run.graph_id;
      rec.graphNodeId = run.graph_node_id;
      rec.sharedMemoryExecuted = static_cast<std::uint32_t>(dev.shared_mem_per_multiprocessor);
      rec.channelType = CUPTI_CHANNEL_TYPE_COMPUTE;
    }
  }
  // The kernel record is emitted before its samples, and every one carries the kernel's end time.
  if (emit) Activity::Get().Emit(&rec, sizeof(rec), end);
  for (const auto& s : samples) Activity::Get().Emit(&s, sizeof(s), end);
  return CUDA_SUCCESS;
}

// The caller has already moved the bytes; here the copy only takes time on its stream and may
// yield a record.
CUresult RecordCopy(const CopyOp& op, std::uint32_t correlation_id) {
  Machine& m = Machine::Get();
  // One zeroed buffer holds whichever layout is chosen below. size tells Emit how many bytes to
  // send and stays 0 when neither copy kind is enabled.
  union {
    CUpti_ActivityMemcpy6 memcpy;
    CUpti_ActivityMemcpyPtoP4 peer;
  } rec{};
  std::size_t size = 0;
  std::uint64_t end = 0;
  {
    std::lock_guard lock(m.mu_);
    if (op.ctx == nullptr || m.contexts_.count(op.ctx) == 0) return CUDA_ERROR_INVALID_CONTEXT;
    CUstream_st* stream = m.ResolveStreamLocked(op.ctx, op.stream);
    if (stream == nullptr || stream->ctx != op.ctx) return CUDA_ERROR_INVALID_HANDLE;
    // Graphs hold kernel nodes only here.
    if (stream->capture != nullptr) return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
    // Every copy costs a fixed 1000 ns plus its transfer time. 65536 pinned host-to-device bytes
    // at 24 bytes/ns give 1000 + 2730 = 3730 ns.
    const std::uint64_t duration = 1000 + op.bytes / Bandwidth(op.kind, op.src_kind, op.dst_kind);
    // Plain variables rather than a structured binding: the lambda below
    // captures them, which clang before 16 does not allow for bindings.
    const std::pair<std::uint64_t, std::uint64_t> scheduled = m.ScheduleLocked(stream, duration);
    const std::uint64_t start = scheduled.first;
    const std::uint64_t stop = scheduled.second;
    end = stop;
    // Only host-to-device and device-to-host copies reach the NVML model; the last argument is
    // true for host-to-device.
    if (op.kind == CopyKind::kHtoD || op.kind == CopyKind::kDtoH) {
      nvml::RecordCopyLocked(m.devices_[static_cast<std::size_t>(op.ctx->device)].physical, start, stop, op.bytes,
                             op.kind == CopyKind::kHtoD);
    }
    Activity& act = Activity::Get();
    // The members a copy record of either kind carries.
    const auto fill = [&](auto& r, CUpti_ActivityKind kind, std::uint8_t copy_kind) {
      r.kind = kind;
      r.copyKind = copy_kind;
      r.srcKind = static_cast<std::uint8_t>(op.src_kind);
      r.dstKind = static_cast<std::uint8_t>(op.dst_kind);
      r.flags = op.async ? CUPTI_ACTIVITY_FLAG_MEMCPY_ASYNC : 0;
      r.bytes = op.bytes;
      r.start = start;
      r.end = stop;
      r.deviceId = static_cast<std::uint32_t>(op.ctx->device);
      r.contextId = op.ctx->uid;
      r.streamId = stream->id;
      r.correlationId = correlation_id;
      r.channelType = CUPTI_CHANNEL_TYPE_ASYNC_MEMCPY;
    };
    // A peer copy uses the MEMCPY2 layout only when that kind is enabled. Otherwise it falls
    // through and, if MEMCPY is on, is recorded as a plain memcpy.
    if (op.kind == CopyKind::kPtoP && act.KindEnabled(CUPTI_ACTIVITY_KIND_MEMCPY2)) {
      auto& r = rec.peer;
      fill(r, CUPTI_ACTIVITY_KIND_MEMCPY2, CUPTI_ACTIVITY_MEMCPY_KIND_PTOP);
      r.srcDeviceId = DeviceOf(op.src_ctx);
      r.srcContextId = op.src_ctx != nullptr ? op.src_ctx->uid : 0;
      r.dstDeviceId = DeviceOf(op.dst_ctx);
      r.dstContextId = op.dst_ctx != nullptr ? op.dst_ctx->uid : 0;
      size = sizeof(r);
    } else if (act.KindEnabled(CUPTI_ACTIVITY_KIND_MEMCPY)) {
      auto& r = rec.memcpy;
      // CopyKind, and the MemoryKind values in fill, are cast straight into CUPTI fields, so their
      // numbering must match CUPTI's enums.
      fill(r, CUPTI_ACTIVITY_KIND_MEMCPY, static_cast<std::uint8_t>(op.kind));
      r.runtimeCorrelationId = 0;
      r.copyCount = 1;
      size = sizeof(r);
    }
  }
  if (size > 0) Activity::Get().Emit(&rec, size, end);
  // The record is emitted first, so a synchronous copy blocks only after its record has gone to
  // Activity.
  if (!op.async) WaitForDevice(end);
  return CUDA_SUCCESS;
}

CUresult RecordSet(const SetOp& op, std::uint32_t correlation_id) {
  Machine& m = Machine::Get();
  CUpti_ActivityMemset4 rec{};
  bool emit = false;
  std::uint64_t end = 0;
  {
    std::lock_guard lock(m.mu_);
    if (op.ctx == nullptr || m.contexts_.count(op.ctx) == 0) return CUDA_ERROR_INVALID_CONTEXT;
    CUstream_st* stream = m.ResolveStreamLocked(op.ctx, op.stream);
    if (stream == nullptr || stream->ctx != op.ctx) return CUDA_ERROR_INVALID_HANDLE;
    // Graphs hold kernel nodes only here.
    if (stream->capture != nullptr) return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
    // A set costs 1000 ns plus 1 ns per 1000 bytes; 512 bytes adds nothing, giving 1000 ns in
    // total.
    const std::uint64_t duration = 1000 + op.bytes / 1000;
    auto [start, stop] = m.ScheduleLocked(stream, duration);
    end = stop;
    if (Activity::Get().KindEnabled(CUPTI_ACTIVITY_KIND_MEMSET)) {
      emit = true;
      rec.kind = CUPTI_ACTIVITY_KIND_MEMSET;
      rec.value = op.value;
      rec.bytes = op.bytes;
      rec.start = start;
      rec.end = stop;
      rec.deviceId = static_cast<std::uint32_t>(op.ctx->device);
      rec.contextId = op.ctx->uid;
      rec.streamId = stream->id;
      rec.correlationId = correlation_id;
      rec.flags = op.async ? CUPTI_ACTIVITY_FLAG_MEMSET_ASYNC : 0;
      rec.memoryKind = static_cast<std::uint16_t>(op.kind);
      rec.channelType = CUPTI_CHANNEL_TYPE_COMPUTE;
    }
  }
  if (emit) Activity::Get().Emit(&rec, sizeof(rec), end);
  if (!op.async) WaitForDevice(end);
  return CUDA_SUCCESS;
}

}  // namespace kovra::sim
