/*
 * Runs the launch paths shared by the entry points. RuntimeLaunch resolves the runtime handle
 * under the machine lock, opens a runtime-API callback frame and checks injection, the function,
 * the context and the shared size. It then launches through CallDriverLaunch, so the driver entry
 * point opens its own nested frame. Every runtime result is recorded through RememberRuntimeError.
 * DriverLaunchKernel takes the block shape either from its arguments or from the legacy shape
 * stored on the function, opens a driver frame and runs the kernel under that frame's correlation
 * id.
 */
#include "launch.h"

#include <cstdint>

#include "callbacks.h"
#include "result_names.h"
#include "state.h"

namespace kovra::sim {

cudaError_t RememberRuntimeError(cudaError_t e);  // runtime_api.cpp

namespace {

// Records the error before the frame exits, so a callback at exit and a later last-error query
// report the same code.
cudaError_t Done(ApiCall& call, cudaError_t e) { return call.Exit(RememberRuntimeError(e)); }

}  // namespace

cudaError_t RuntimeLaunch(CUpti_CallbackId cbid, const char* name, const void* params, const void* func,
                          const Launch& launch, DriverLaunch driver) {
  // Without a driver the call fails before any frame opens, so clients see no callback for it.
  if (NoDriver()) return RememberRuntimeError(cudaErrorInsufficientDriver);
  // Must precede the driver launch below: DriverLaunchKernel refuses with
  // CUDA_ERROR_NOT_INITIALIZED until the driver is marked initialised.
  MarkDriverInitialized();  // the runtime initialises the driver on first use
  CUfunc_st* f = nullptr;
  {
    Machine& m = Machine::Get();
    // The lock covers only the lookup and is released before the frame opens, so callbacks do not
    // run under the machine lock.
    std::lock_guard lock(m.mu_);
    f = RuntimeFunctionLocked(func);
  }
  ApiCall call(CUPTI_CB_DOMAIN_RUNTIME_API, cbid, name, params, f != nullptr ? f->name : nullptr);
  // An injected result replaces the whole launch, and it is still recorded as the runtime's last
  // error.
  if (auto injected = call.Injected()) return Done(call, static_cast<cudaError_t>(*injected));
  if (f == nullptr) return Done(call, cudaErrorInvalidDeviceFunction);
  CUctx_st* ctx = RuntimeContext();
  if (ctx == nullptr) return Done(call, cudaErrorNoDevice);
  // The function's module lives in a different context from the runtime's current one.
  if (f->module->ctx != ctx) return Done(call, cudaErrorInvalidDeviceFunction);
  // The driver entry points take the size as unsigned, so a larger value would be truncated by the
  // cast in CallDriverLaunch (2^32 would become 0).
  if (launch.shared > UINT32_MAX) return Done(call, cudaErrorInvalidValue);
  const CUresult r = CallDriverLaunch(driver, f, launch);
  // Only this code gets its own runtime mapping; every other driver result goes through
  // ToRuntimeError.
  if (r == CUDA_ERROR_INVALID_VALUE) return Done(call, cudaErrorInvalidConfiguration);
  return Done(call, ToRuntimeError(r));
}

CUresult DriverLaunchKernel(CUpti_CallbackId cbid, const char* name, const void* params, CUfunction f,
                            const Launch& launch, LaunchShape shape) {
  if (NoDriver()) return CUDA_ERROR_NO_DEVICE;
  // The driver counts as initialised only after cuInit or a first runtime call.
  if (!DriverInitialized()) return CUDA_ERROR_NOT_INITIALIZED;
  const char* symbol = nullptr;
  Launch l = launch;
  {
    Machine& m = Machine::Get();
    std::lock_guard lock(m.mu_);
    // An unknown handle is never dereferenced: symbol stays null and the call is refused inside
    // the frame.
    if (m.functions_.count(f) != 0) {
      symbol = f->name;
      // A legacy launch copies the stored block shape over the given one. A given-shape launch
      // zeroes the stored shape, so after cuFuncSetBlockShape(f, 32, 1, 1) and then
      // cuLaunchKernel(f, ...), a later cuLaunch(f) sees block 0×0×0 until the shape is set again.
      for (int i = 0; i < 3; ++i) {
        if (shape == LaunchShape::kLegacy) {
          l.block[i] = static_cast<unsigned>(f->legacy_block[i]);
        } else {
          f->legacy_block[i] = 0;
        }
      }
      if (shape == LaunchShape::kLegacy) {
        l.shared = f->legacy_shared;
      } else {
        f->legacy_shared = 0;
      }
    }
  }
  ApiCall call(CUPTI_CB_DOMAIN_DRIVER_API, cbid, name, params, symbol);
  if (auto injected = call.Injected()) return call.Exit(static_cast<CUresult>(*injected));
  if (symbol == nullptr) return call.Exit(CUDA_ERROR_INVALID_HANDLE);
  // Guards the unsigned cast below. The legacy shared size comes from the function, not from the
  // checked caller.
  if (l.shared > UINT32_MAX) return call.Exit(CUDA_ERROR_INVALID_VALUE);
  KernelRun run;
  run.function = f;
  run.ctx = CurrentContext();
  run.stream = l.stream;
  for (int i = 0; i < 3; ++i) {
    run.grid[i] = l.grid[i];
    run.block[i] = l.block[i];
  }
  run.dynamic_shared = static_cast<unsigned>(l.shared);
  // The kernel record carries the frame's correlation id, which pairs it with the runtime and
  // driver callbacks of the same launch.
  return call.Exit(RunKernel(run, call.correlation_id()));
}

// Calls the public driver entry points rather than DriverLaunchKernel, so their driver callbacks
// fire. RuntimeLaunch has already checked that the shared size fits in unsigned.
CUresult CallDriverLaunch(DriverLaunch driver, CUfunction f, const Launch& l) {
  const auto shared = static_cast<unsigned>(l.shared);
  switch (driver) {
    case DriverLaunch::kKernel:
      return cuLaunchKernel(f, l.grid[0], l.grid[1], l.grid[2], l.block[0], l.block[1], l.block[2], shared, l.stream,
                            nullptr, nullptr);
    case DriverLaunch::kCooperative:
      return cuLaunchCooperativeKernel(f, l.grid[0], l.grid[1], l.grid[2], l.block[0], l.block[1], l.block[2], shared,
                                       l.stream, nullptr);
    case DriverLaunch::kEx: {
      const CUlaunchConfig config = ToDriverConfig(l);
      return cuLaunchKernelEx(&config, f, nullptr, nullptr);
    }
    // The per-thread forms live where the per-thread stream macro maps the plain names to their
    // _ptsz symbols.
    default:
      return CallDriverLaunchPtsz(driver, f, l);
  }
}

}  // namespace kovra::sim
