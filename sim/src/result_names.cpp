/*
 * Maps CUDA runtime, driver and CUPTI result codes to their enumerator names and to short readable
 * descriptions, and turns driver results into runtime errors. Three constexpr tables pair each
 * enum value with its stringized enumerator, and Find scans one of them in order, returning null
 * when the value is absent. Two smaller Text tables hold descriptions for a subset of runtime and
 * driver codes. The ErrorString functions try those descriptions first and fall back to the
 * enumerator name, so a code found in neither table yields null. ToRuntimeError translates a fixed
 * set of driver results and sends every other one to cudaErrorUnknown.
 */
#include "result_names.h"

#include <cstring>
#include <iterator>

namespace kovra::sim {
namespace {

// Every value of the result enums, named by stringizing the enumerator: the
// values come from the toolkit headers, the names are the enumerators' own.
#define KOVRA_NAME(x) {x, #x},

// An aggregate pairing one enumerator with its spelling, so KOVRA_NAME's `{x, #x},` can
// brace-initialise each row inside a constexpr array.
template <class E>
struct Named {
  // Compared with == against the looked-up value in Find; the table order carries no meaning.
  E value;
  // Points at a string literal produced by stringizing, so it has static storage and the pointer
  // the public functions return stays valid for the whole program.
  const char* name;
};

// Ordered alphabetically with CUPTI_SUCCESS last; Find scans linearly, so order only affects cost:
// looking up CUPTI_SUCCESS walks past every error entry before matching. If two enumerators ever
// share a value, the earlier row's name is the one returned.
constexpr Named<CUptiResult> kCupti[] = {
  KOVRA_NAME(CUPTI_ERROR_API_NOT_IMPLEMENTED)
  KOVRA_NAME(CUPTI_ERROR_CDP_TRACING_NOT_SUPPORTED)
  KOVRA_NAME(CUPTI_ERROR_CMP_DEVICE_NOT_SUPPORTED)
  KOVRA_NAME(CUPTI_ERROR_CONFIDENTIAL_COMPUTING_NOT_SUPPORTED)
  KOVRA_NAME(CUPTI_ERROR_CUDA_COMPILER_NOT_COMPATIBLE)
  KOVRA_NAME(CUPTI_ERROR_DISABLED)
  KOVRA_NAME(CUPTI_ERROR_HARDWARE)
  KOVRA_NAME(CUPTI_ERROR_HARDWARE_BUSY)
  KOVRA_NAME(CUPTI_ERROR_INSUFFICIENT_PRIVILEGES)
  KOVRA_NAME(CUPTI_ERROR_INVALID_CHIP_NAME)
  KOVRA_NAME(CUPTI_ERROR_INVALID_CONTEXT)
  KOVRA_NAME(CUPTI_ERROR_INVALID_DEVICE)
  KOVRA_NAME(CUPTI_ERROR_INVALID_EVENT_DOMAIN_ID)
  KOVRA_NAME(CUPTI_ERROR_INVALID_EVENT_ID)
  KOVRA_NAME(CUPTI_ERROR_INVALID_EVENT_NAME)
  KOVRA_NAME(CUPTI_ERROR_INVALID_EVENT_VALUE)
  KOVRA_NAME(CUPTI_ERROR_INVALID_HANDLE)
  KOVRA_NAME(CUPTI_ERROR_INVALID_KIND)
  KOVRA_NAME(CUPTI_ERROR_INVALID_METRIC_ID)
  KOVRA_NAME(CUPTI_ERROR_INVALID_METRIC_NAME)
  KOVRA_NAME(CUPTI_ERROR_INVALID_METRIC_VALUE)
  KOVRA_NAME(CUPTI_ERROR_INVALID_MODULE)
  KOVRA_NAME(CUPTI_ERROR_INVALID_OPERATION)
  KOVRA_NAME(CUPTI_ERROR_INVALID_PARAMETER)
  KOVRA_NAME(CUPTI_ERROR_INVALID_STREAM)
  KOVRA_NAME(CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED)
  KOVRA_NAME(CUPTI_ERROR_MAX_LIMIT_REACHED)
  KOVRA_NAME(CUPTI_ERROR_MIG_DEVICE_NOT_SUPPORTED)
  KOVRA_NAME(CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED)
  KOVRA_NAME(CUPTI_ERROR_NOT_COMPATIBLE)
  KOVRA_NAME(CUPTI_ERROR_NOT_INITIALIZED)
  KOVRA_NAME(CUPTI_ERROR_NOT_READY)
  KOVRA_NAME(CUPTI_ERROR_NOT_SUPPORTED)
  KOVRA_NAME(CUPTI_ERROR_OLD_PROFILER_API_INITIALIZED)
  KOVRA_NAME(CUPTI_ERROR_OPENACC_UNDEFINED_ROUTINE)
  KOVRA_NAME(CUPTI_ERROR_OUT_OF_MEMORY)
  KOVRA_NAME(CUPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT)
  KOVRA_NAME(CUPTI_ERROR_QUEUE_EMPTY)
  KOVRA_NAME(CUPTI_ERROR_SLI_DEVICE_NOT_SUPPORTED)
  KOVRA_NAME(CUPTI_ERROR_UM_PROFILING_NOT_SUPPORTED)
  KOVRA_NAME(CUPTI_ERROR_UM_PROFILING_NOT_SUPPORTED_ON_DEVICE)
  KOVRA_NAME(CUPTI_ERROR_UM_PROFILING_NOT_SUPPORTED_ON_NON_P2P_DEVICES)
  KOVRA_NAME(CUPTI_ERROR_UM_PROFILING_NOT_SUPPORTED_WITH_MPS)
  KOVRA_NAME(CUPTI_ERROR_UNKNOWN)
  KOVRA_NAME(CUPTI_ERROR_VIRTUALIZED_DEVICE_INSUFFICIENT_PRIVILEGES)
  KOVRA_NAME(CUPTI_ERROR_VIRTUALIZED_DEVICE_NOT_SUPPORTED)
  KOVRA_NAME(CUPTI_ERROR_WSL_DEVICE_NOT_SUPPORTED)
  KOVRA_NAME(CUPTI_SUCCESS)
};

// Adding a runtime enumerator takes one KOVRA_NAME line here; a value left out makes
// RuntimeErrorName return null, and RuntimeErrorString too unless kRuntimeText describes it.
constexpr Named<cudaError_t> kRuntime[] = {
  KOVRA_NAME(cudaSuccess)
  KOVRA_NAME(cudaErrorInvalidValue)
  KOVRA_NAME(cudaErrorMemoryAllocation)
  KOVRA_NAME(cudaErrorInitializationError)
  KOVRA_NAME(cudaErrorCudartUnloading)
  KOVRA_NAME(cudaErrorProfilerDisabled)
  KOVRA_NAME(cudaErrorProfilerNotInitialized)
  KOVRA_NAME(cudaErrorProfilerAlreadyStarted)
  KOVRA_NAME(cudaErrorProfilerAlreadyStopped)
  KOVRA_NAME(cudaErrorInvalidConfiguration)
  KOVRA_NAME(cudaErrorInvalidPitchValue)
  KOVRA_NAME(cudaErrorInvalidSymbol)
  KOVRA_NAME(cudaErrorInvalidHostPointer)
  KOVRA_NAME(cudaErrorInvalidDevicePointer)
  KOVRA_NAME(cudaErrorInvalidTexture)
  KOVRA_NAME(cudaErrorInvalidTextureBinding)
  KOVRA_NAME(cudaErrorInvalidChannelDescriptor)
  KOVRA_NAME(cudaErrorInvalidMemcpyDirection)
  KOVRA_NAME(cudaErrorAddressOfConstant)
  KOVRA_NAME(cudaErrorTextureFetchFailed)
  KOVRA_NAME(cudaErrorTextureNotBound)
  KOVRA_NAME(cudaErrorSynchronizationError)
  KOVRA_NAME(cudaErrorInvalidFilterSetting)
  KOVRA_NAME(cudaErrorInvalidNormSetting)
  KOVRA_NAME(cudaErrorMixedDeviceExecution)
  KOVRA_NAME(cudaErrorNotYetImplemented)
  KOVRA_NAME(cudaErrorMemoryValueTooLarge)
  KOVRA_NAME(cudaErrorStubLibrary)
  KOVRA_NAME(cudaErrorInsufficientDriver)
  KOVRA_NAME(cudaErrorCallRequiresNewerDriver)
  KOVRA_NAME(cudaErrorInvalidSurface)
  KOVRA_NAME(cudaErrorDuplicateVariableName)
  KOVRA_NAME(cudaErrorDuplicateTextureName)
  KOVRA_NAME(cudaErrorDuplicateSurfaceName)
  KOVRA_NAME(cudaErrorDevicesUnavailable)
  KOVRA_NAME(cudaErrorIncompatibleDriverContext)
  KOVRA_NAME(cudaErrorMissingConfiguration)
  KOVRA_NAME(cudaErrorPriorLaunchFailure)
  KOVRA_NAME(cudaErrorLaunchMaxDepthExceeded)
  KOVRA_NAME(cudaErrorLaunchFileScopedTex)
  KOVRA_NAME(cudaErrorLaunchFileScopedSurf)
  KOVRA_NAME(cudaErrorSyncDepthExceeded)
  KOVRA_NAME(cudaErrorLaunchPendingCountExceeded)
  KOVRA_NAME(cudaErrorInvalidDeviceFunction)
  KOVRA_NAME(cudaErrorNoDevice)
  KOVRA_NAME(cudaErrorInvalidDevice)
  KOVRA_NAME(cudaErrorDeviceNotLicensed)
  KOVRA_NAME(cudaErrorSoftwareValidityNotEstablished)
  KOVRA_NAME(cudaErrorStartupFailure)
  KOVRA_NAME(cudaErrorInvalidKernelImage)
  KOVRA_NAME(cudaErrorDeviceUninitialized)
  KOVRA_NAME(cudaErrorMapBufferObjectFailed)
  KOVRA_NAME(cudaErrorUnmapBufferObjectFailed)
  KOVRA_NAME(cudaErrorArrayIsMapped)
  KOVRA_NAME(cudaErrorAlreadyMapped)
  KOVRA_NAME(cudaErrorNoKernelImageForDevice)
  KOVRA_NAME(cudaErrorAlreadyAcquired)
  KOVRA_NAME(cudaErrorNotMapped)
  KOVRA_NAME(cudaErrorNotMappedAsArray)
  KOVRA_NAME(cudaErrorNotMappedAsPointer)
  KOVRA_NAME(cudaErrorECCUncorrectable)
  KOVRA_NAME(cudaErrorUnsupportedLimit)
  KOVRA_NAME(cudaErrorDeviceAlreadyInUse)
  KOVRA_NAME(cudaErrorPeerAccessUnsupported)
  KOVRA_NAME(cudaErrorInvalidPtx)
  KOVRA_NAME(cudaErrorInvalidGraphicsContext)
  KOVRA_NAME(cudaErrorNvlinkUncorrectable)
  KOVRA_NAME(cudaErrorJitCompilerNotFound)
  KOVRA_NAME(cudaErrorUnsupportedPtxVersion)
  KOVRA_NAME(cudaErrorJitCompilationDisabled)
  KOVRA_NAME(cudaErrorUnsupportedExecAffinity)
  KOVRA_NAME(cudaErrorUnsupportedDevSideSync)
  KOVRA_NAME(cudaErrorContained)
  KOVRA_NAME(cudaErrorInvalidSource)
  KOVRA_NAME(cudaErrorFileNotFound)
  KOVRA_NAME(cudaErrorSharedObjectSymbolNotFound)
  KOVRA_NAME(cudaErrorSharedObjectInitFailed)
  KOVRA_NAME(cudaErrorOperatingSystem)
  KOVRA_NAME(cudaErrorInvalidResourceHandle)
  KOVRA_NAME(cudaErrorIllegalState)
  KOVRA_NAME(cudaErrorLossyQuery)
  KOVRA_NAME(cudaErrorSymbolNotFound)
  KOVRA_NAME(cudaErrorNotReady)
  KOVRA_NAME(cudaErrorIllegalAddress)
  KOVRA_NAME(cudaErrorLaunchOutOfResources)
  KOVRA_NAME(cudaErrorLaunchTimeout)
  KOVRA_NAME(cudaErrorLaunchIncompatibleTexturing)
  KOVRA_NAME(cudaErrorPeerAccessAlreadyEnabled)
  KOVRA_NAME(cudaErrorPeerAccessNotEnabled)
  KOVRA_NAME(cudaErrorSetOnActiveProcess)
  KOVRA_NAME(cudaErrorContextIsDestroyed)
  KOVRA_NAME(cudaErrorAssert)
  KOVRA_NAME(cudaErrorTooManyPeers)
  KOVRA_NAME(cudaErrorHostMemoryAlreadyRegistered)
  KOVRA_NAME(cudaErrorHostMemoryNotRegistered)
  KOVRA_NAME(cudaErrorHardwareStackError)
  KOVRA_NAME(cudaErrorIllegalInstruction)
  KOVRA_NAME(cudaErrorMisalignedAddress)
  KOVRA_NAME(cudaErrorInvalidAddressSpace)
  KOVRA_NAME(cudaErrorInvalidPc)
  KOVRA_NAME(cudaErrorLaunchFailure)
  KOVRA_NAME(cudaErrorCooperativeLaunchTooLarge)
  KOVRA_NAME(cudaErrorTensorMemoryLeak)
  KOVRA_NAME(cudaErrorNotPermitted)
  KOVRA_NAME(cudaErrorNotSupported)
  KOVRA_NAME(cudaErrorSystemNotReady)
  KOVRA_NAME(cudaErrorSystemDriverMismatch)
  KOVRA_NAME(cudaErrorCompatNotSupportedOnDevice)
  KOVRA_NAME(cudaErrorMpsConnectionFailed)
  KOVRA_NAME(cudaErrorMpsRpcFailure)
  KOVRA_NAME(cudaErrorMpsServerNotReady)
  KOVRA_NAME(cudaErrorMpsMaxClientsReached)
  KOVRA_NAME(cudaErrorMpsMaxConnectionsReached)
  KOVRA_NAME(cudaErrorMpsClientTerminated)
  KOVRA_NAME(cudaErrorCdpNotSupported)
  KOVRA_NAME(cudaErrorCdpVersionMismatch)
  KOVRA_NAME(cudaErrorStreamCaptureUnsupported)
  KOVRA_NAME(cudaErrorStreamCaptureInvalidated)
  KOVRA_NAME(cudaErrorStreamCaptureMerge)
  KOVRA_NAME(cudaErrorStreamCaptureUnmatched)
  KOVRA_NAME(cudaErrorStreamCaptureUnjoined)
  KOVRA_NAME(cudaErrorStreamCaptureIsolation)
  KOVRA_NAME(cudaErrorStreamCaptureImplicit)
  KOVRA_NAME(cudaErrorCapturedEvent)
  KOVRA_NAME(cudaErrorStreamCaptureWrongThread)
  KOVRA_NAME(cudaErrorTimeout)
  KOVRA_NAME(cudaErrorGraphExecUpdateFailure)
  KOVRA_NAME(cudaErrorExternalDevice)
  KOVRA_NAME(cudaErrorInvalidClusterSize)
  KOVRA_NAME(cudaErrorFunctionNotLoaded)
  KOVRA_NAME(cudaErrorInvalidResourceType)
  KOVRA_NAME(cudaErrorInvalidResourceConfiguration)
  KOVRA_NAME(cudaErrorUnknown)
};

// Driver counterpart of kRuntime, searched by DriverErrorName and used as the fallback of
// DriverErrorString. CUDA_ERROR_KEY_ROTATION has no row in kRuntime, so this is the only table
// that names it.
constexpr Named<CUresult> kDriver[] = {
  KOVRA_NAME(CUDA_SUCCESS)
  KOVRA_NAME(CUDA_ERROR_INVALID_VALUE)
  KOVRA_NAME(CUDA_ERROR_OUT_OF_MEMORY)
  KOVRA_NAME(CUDA_ERROR_NOT_INITIALIZED)
  KOVRA_NAME(CUDA_ERROR_DEINITIALIZED)
  KOVRA_NAME(CUDA_ERROR_PROFILER_DISABLED)
  KOVRA_NAME(CUDA_ERROR_PROFILER_NOT_INITIALIZED)
  KOVRA_NAME(CUDA_ERROR_PROFILER_ALREADY_STARTED)
  KOVRA_NAME(CUDA_ERROR_PROFILER_ALREADY_STOPPED)
  KOVRA_NAME(CUDA_ERROR_STUB_LIBRARY)
  KOVRA_NAME(CUDA_ERROR_CALL_REQUIRES_NEWER_DRIVER)
  KOVRA_NAME(CUDA_ERROR_DEVICE_UNAVAILABLE)
  KOVRA_NAME(CUDA_ERROR_NO_DEVICE)
  KOVRA_NAME(CUDA_ERROR_INVALID_DEVICE)
  KOVRA_NAME(CUDA_ERROR_DEVICE_NOT_LICENSED)
  KOVRA_NAME(CUDA_ERROR_INVALID_IMAGE)
  KOVRA_NAME(CUDA_ERROR_INVALID_CONTEXT)
  KOVRA_NAME(CUDA_ERROR_CONTEXT_ALREADY_CURRENT)
  KOVRA_NAME(CUDA_ERROR_MAP_FAILED)
  KOVRA_NAME(CUDA_ERROR_UNMAP_FAILED)
  KOVRA_NAME(CUDA_ERROR_ARRAY_IS_MAPPED)
  KOVRA_NAME(CUDA_ERROR_ALREADY_MAPPED)
  KOVRA_NAME(CUDA_ERROR_NO_BINARY_FOR_GPU)
  KOVRA_NAME(CUDA_ERROR_ALREADY_ACQUIRED)
  KOVRA_NAME(CUDA_ERROR_NOT_MAPPED)
  KOVRA_NAME(CUDA_ERROR_NOT_MAPPED_AS_ARRAY)
  KOVRA_NAME(CUDA_ERROR_NOT_MAPPED_AS_POINTER)
  KOVRA_NAME(CUDA_ERROR_ECC_UNCORRECTABLE)
  KOVRA_NAME(CUDA_ERROR_UNSUPPORTED_LIMIT)
  KOVRA_NAME(CUDA_ERROR_CONTEXT_ALREADY_IN_USE)
  KOVRA_NAME(CUDA_ERROR_PEER_ACCESS_UNSUPPORTED)
  KOVRA_NAME(CUDA_ERROR_INVALID_PTX)
  KOVRA_NAME(CUDA_ERROR_INVALID_GRAPHICS_CONTEXT)
  KOVRA_NAME(CUDA_ERROR_NVLINK_UNCORRECTABLE)
  KOVRA_NAME(CUDA_ERROR_JIT_COMPILER_NOT_FOUND)
  KOVRA_NAME(CUDA_ERROR_UNSUPPORTED_PTX_VERSION)
  KOVRA_NAME(CUDA_ERROR_JIT_COMPILATION_DISABLED)
  KOVRA_NAME(CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY)
  KOVRA_NAME(CUDA_ERROR_UNSUPPORTED_DEVSIDE_SYNC)
  KOVRA_NAME(CUDA_ERROR_CONTAINED)
  KOVRA_NAME(CUDA_ERROR_INVALID_SOURCE)
  KOVRA_NAME(CUDA_ERROR_FILE_NOT_FOUND)
  KOVRA_NAME(CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND)
  KOVRA_NAME(CUDA_ERROR_SHARED_OBJECT_INIT_FAILED)
  KOVRA_NAME(CUDA_ERROR_OPERATING_SYSTEM)
  KOVRA_NAME(CUDA_ERROR_INVALID_HANDLE)
  KOVRA_NAME(CUDA_ERROR_ILLEGAL_STATE)
  KOVRA_NAME(CUDA_ERROR_LOSSY_QUERY)
  KOVRA_NAME(CUDA_ERROR_NOT_FOUND)
  KOVRA_NAME(CUDA_ERROR_NOT_READY)
  KOVRA_NAME(CUDA_ERROR_ILLEGAL_ADDRESS)
  KOVRA_NAME(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES)
  KOVRA_NAME(CUDA_ERROR_LAUNCH_TIMEOUT)
  KOVRA_NAME(CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING)
  KOVRA_NAME(CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED)
  KOVRA_NAME(CUDA_ERROR_PEER_ACCESS_NOT_ENABLED)
  KOVRA_NAME(CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE)
  KOVRA_NAME(CUDA_ERROR_CONTEXT_IS_DESTROYED)
  KOVRA_NAME(CUDA_ERROR_ASSERT)
  KOVRA_NAME(CUDA_ERROR_TOO_MANY_PEERS)
  KOVRA_NAME(CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED)
  KOVRA_NAME(CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED)
  KOVRA_NAME(CUDA_ERROR_HARDWARE_STACK_ERROR)
  KOVRA_NAME(CUDA_ERROR_ILLEGAL_INSTRUCTION)
  KOVRA_NAME(CUDA_ERROR_MISALIGNED_ADDRESS)
  KOVRA_NAME(CUDA_ERROR_INVALID_ADDRESS_SPACE)
  KOVRA_NAME(CUDA_ERROR_INVALID_PC)
  KOVRA_NAME(CUDA_ERROR_LAUNCH_FAILED)
  KOVRA_NAME(CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE)
  KOVRA_NAME(CUDA_ERROR_TENSOR_MEMORY_LEAK)
  KOVRA_NAME(CUDA_ERROR_NOT_PERMITTED)
  KOVRA_NAME(CUDA_ERROR_NOT_SUPPORTED)
  KOVRA_NAME(CUDA_ERROR_SYSTEM_NOT_READY)
  KOVRA_NAME(CUDA_ERROR_SYSTEM_DRIVER_MISMATCH)
  KOVRA_NAME(CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE)
  KOVRA_NAME(CUDA_ERROR_MPS_CONNECTION_FAILED)
  KOVRA_NAME(CUDA_ERROR_MPS_RPC_FAILURE)
  KOVRA_NAME(CUDA_ERROR_MPS_SERVER_NOT_READY)
  KOVRA_NAME(CUDA_ERROR_MPS_MAX_CLIENTS_REACHED)
  KOVRA_NAME(CUDA_ERROR_MPS_MAX_CONNECTIONS_REACHED)
  KOVRA_NAME(CUDA_ERROR_MPS_CLIENT_TERMINATED)
  KOVRA_NAME(CUDA_ERROR_CDP_NOT_SUPPORTED)
  KOVRA_NAME(CUDA_ERROR_CDP_VERSION_MISMATCH)
  KOVRA_NAME(CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED)
  KOVRA_NAME(CUDA_ERROR_STREAM_CAPTURE_INVALIDATED)
  KOVRA_NAME(CUDA_ERROR_STREAM_CAPTURE_MERGE)
  KOVRA_NAME(CUDA_ERROR_STREAM_CAPTURE_UNMATCHED)
  KOVRA_NAME(CUDA_ERROR_STREAM_CAPTURE_UNJOINED)
  KOVRA_NAME(CUDA_ERROR_STREAM_CAPTURE_ISOLATION)
  KOVRA_NAME(CUDA_ERROR_STREAM_CAPTURE_IMPLICIT)
  KOVRA_NAME(CUDA_ERROR_CAPTURED_EVENT)
  KOVRA_NAME(CUDA_ERROR_STREAM_CAPTURE_WRONG_THREAD)
  KOVRA_NAME(CUDA_ERROR_TIMEOUT)
  KOVRA_NAME(CUDA_ERROR_GRAPH_EXEC_UPDATE_FAILURE)
  KOVRA_NAME(CUDA_ERROR_EXTERNAL_DEVICE)
  KOVRA_NAME(CUDA_ERROR_INVALID_CLUSTER_SIZE)
  KOVRA_NAME(CUDA_ERROR_FUNCTION_NOT_LOADED)
  KOVRA_NAME(CUDA_ERROR_INVALID_RESOURCE_TYPE)
  KOVRA_NAME(CUDA_ERROR_INVALID_RESOURCE_CONFIGURATION)
  KOVRA_NAME(CUDA_ERROR_KEY_ROTATION)
  KOVRA_NAME(CUDA_ERROR_UNKNOWN)
};

#undef KOVRA_NAME

// N is deduced from the array reference, so callers pass the table itself and no separate length;
// the search is linear in the table size.
template <class E, std::size_t N>
const char* Find(const Named<E> (&table)[N], E value) {
  for (const auto& n : table) {
    // Returns on the first equal value, which decides the result when values repeat.
    if (n.value == value) return n.name;
  }
  // Null marks a value the table does not list; the public lookups hand it back unchanged, so
  // their callers must check for it before printing.
  return nullptr;
}

// Stores the code as a plain int so one struct serves both runtime and driver descriptions; the
// unscoped CUDA enums convert implicitly when the tables are initialised and when FindText is
// called.
struct Text {
  // Holds the numeric value of a cudaError_t or CUresult, depending on which table the row sits
  // in.
  int code;
  // A string literal, so like Named::name it outlives every caller.
  const char* text;
};

// Descriptions of the codes this platform itself returns.
constexpr Text kRuntimeText[] = {
    {cudaSuccess, "no error"},
    {cudaErrorInvalidValue, "invalid argument"},
    {cudaErrorMemoryAllocation, "out of memory"},
    {cudaErrorInitializationError, "initialization error"},
    {cudaErrorInsufficientDriver, "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorInvalidDeviceFunction, "invalid device function"},
    {cudaErrorNoDevice, "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "invalid resource handle"},
    {cudaErrorSymbolNotFound, "named symbol not found"},
    {cudaErrorLaunchOutOfResources, "too many resources requested for launch"},
    {cudaErrorInvalidConfiguration, "invalid configuration argument"},
    {cudaErrorDeviceUninitialized, "invalid device context"},
    {cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"},
    {cudaErrorUnknown, "unknown error"},
};

// Gives equivalent driver and runtime codes the same wording. For example,
// CUDA_ERROR_INVALID_CONTEXT and cudaErrorDeviceUninitialized both read "invalid device context",
// and ToRuntimeError maps the first to the second.
constexpr Text kDriverText[] = {
    {CUDA_SUCCESS, "no error"},
    {CUDA_ERROR_INVALID_VALUE, "invalid argument"},
    {CUDA_ERROR_OUT_OF_MEMORY, "out of memory"},
    {CUDA_ERROR_NOT_INITIALIZED, "initialization error"},
    {CUDA_ERROR_NO_DEVICE, "no CUDA-capable device is detected"},
    {CUDA_ERROR_INVALID_DEVICE, "invalid device ordinal"},
    {CUDA_ERROR_INVALID_IMAGE, "device kernel image is invalid"},
    {CUDA_ERROR_INVALID_CONTEXT, "invalid device context"},
    {CUDA_ERROR_INVALID_HANDLE, "invalid resource handle"},
    {CUDA_ERROR_NOT_FOUND, "named symbol not found"},
    {CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, "too many resources requested for launch"},
    {CUDA_ERROR_UNKNOWN, "unknown error"},
};

// Takes a pointer and count rather than a templated array because Text is not generic; callers
// supply the count with std::size on the table.
const char* FindText(const Text* table, std::size_t n, int code) {
  for (std::size_t i = 0; i < n; ++i) {
    // The enum argument has already been promoted to int at the call, so this compares numeric
    // codes across the shared Text type.
    if (table[i].code == code) return table[i].text;
  }
  // Null tells the ErrorString callers to fall back to the enumerator name.
  return nullptr;
}

}  // namespace

// These three return only enumerator names, never descriptions, and return null for values missing
// from their table.
const char* CuptiResultName(CUptiResult r) { return Find(kCupti, r); }
const char* RuntimeErrorName(cudaError_t e) { return Find(kRuntime, e); }
const char* DriverErrorName(CUresult r) { return Find(kDriver, r); }

// Description first, name second. cudaErrorInvalidValue gives "invalid argument";
// cudaErrorLaunchTimeout has no description, so it gives "cudaErrorLaunchTimeout"; a value in
// neither table gives null.
const char* RuntimeErrorString(cudaError_t e) {
  // The init-statement keeps t scoped to this check, so a null result falls through to the name
  // lookup below.
  if (const char* t = FindText(kRuntimeText, std::size(kRuntimeText), e)) return t;
  // Reached for every runtime code without a description, which is most of kRuntime.
  return Find(kRuntime, e);
}

// Same two-step lookup for driver results. CUDA_ERROR_NOT_FOUND gives "named symbol not found",
// while CUDA_ERROR_TIMEOUT, which has no description, gives "CUDA_ERROR_TIMEOUT".
const char* DriverErrorString(CUresult r) {
  // Looked up first so a described code never shows its enumerator name.
  if (const char* t = FindText(kDriverText, std::size(kDriverText), r)) return t;
  // Null only when the driver value is also absent from kDriver.
  return Find(kDriver, r);
}

// Twelve driver results get explicit runtime counterparts; the counterpart is not always the
// name-for-name match, as the cases below show.
cudaError_t ToRuntimeError(CUresult r) {
  switch (r) {
    // Success must map to success so callers that test for cudaSuccess see a passing driver call
    // as passing.
    case CUDA_SUCCESS: return cudaSuccess;
    case CUDA_ERROR_INVALID_VALUE: return cudaErrorInvalidValue;
    // The runtime spelling differs here: driver out-of-memory becomes cudaErrorMemoryAllocation,
    // which kRuntimeText also describes as "out of memory".
    case CUDA_ERROR_OUT_OF_MEMORY: return cudaErrorMemoryAllocation;
    // Driver not-initialised maps onto the runtime initialisation error; both carry the
    // description "initialization error".
    case CUDA_ERROR_NOT_INITIALIZED: return cudaErrorInitializationError;
    case CUDA_ERROR_NO_DEVICE: return cudaErrorNoDevice;
    case CUDA_ERROR_INVALID_DEVICE: return cudaErrorInvalidDevice;
    // An invalid image maps to cudaErrorInvalidKernelImage.
    case CUDA_ERROR_INVALID_IMAGE: return cudaErrorInvalidKernelImage;
    // An invalid context surfaces as cudaErrorDeviceUninitialized, not as a context-named error,
    // which keeps the description "invalid device context" on both sides.
    case CUDA_ERROR_INVALID_CONTEXT: return cudaErrorDeviceUninitialized;
    // Handle errors map to the runtime's resource-handle error, described as "invalid resource
    // handle" in both text tables.
    case CUDA_ERROR_INVALID_HANDLE: return cudaErrorInvalidResourceHandle;
    // A not-found driver result is reported as a missing symbol at the runtime level.
    case CUDA_ERROR_NOT_FOUND: return cudaErrorSymbolNotFound;
    case CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES: return cudaErrorLaunchOutOfResources;
    // The only mapped code without a description in either text table, so its string form comes
    // from the name tables.
    case CUDA_ERROR_LAUNCH_TIMEOUT: return cudaErrorLaunchTimeout;
    // Every other driver result, including CUDA_ERROR_UNKNOWN and codes with an obvious runtime
    // twin such as CUDA_ERROR_ILLEGAL_ADDRESS, becomes cudaErrorUnknown, so the specific driver
    // code is not visible to runtime callers; keeping another one distinct takes a case of its own
    // here.
    default: return cudaErrorUnknown;
  }
}

}  // namespace kovra::sim
