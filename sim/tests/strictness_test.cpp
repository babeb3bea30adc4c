// The platform refuses what CUDA 13 refuses, with the same codes, for every
// entry point the recorder calls: calls before cuInit, null pointers, handles
// of the wrong kind, unknown names and ordinals. Each row is one call that must
// fail (or, where the real stack succeeds on odd input, succeed) exactly so.
// The legacy launch calls are deprecated, and still refused exactly.
#define CUDA_ENABLE_DEPRECATED 1

#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <cupti_pcsampling.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kovra_sim/control.h"

namespace kovra::sim {
namespace {

// Live handles of every kind, so a row can pass one where another is due.
struct Handles {
  // The context current after runtime initialisation; every handle stays null for rows that run
  // before cuInit.
  CUcontext ctx = nullptr;
  CUstream stream = nullptr;
  CUmodule module = nullptr;
  CUfunction function = nullptr;
};

// A named call, whether it runs after setup, and the status it must return. Status is an int so
// driver, runtime and CUPTI codes fit one column.
struct Row {
  const char* what;
  bool initialised;  // false: the call comes before cuInit and any runtime call
  std::function<int(const Handles&)> call;
  int expected;
};

// Turns a row's name into a gtest parameter name by replacing every character that is not a letter
// or digit, e.g. "a-b" becomes "a_b".
std::string Name(const ::testing::TestParamInfo<Row>& info) {
  std::string s = info.param.what;
  for (char& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

// Its address serves as a host pointer that no CUDA allocation covers, and as a non-null starting
// value.
int kNotAPointer = 0;  // a host address no allocation covers

// Rows are independent: the fixture resets the platform around each one, so their order does not
// matter.
const Row kRows[] = {
    // Before cuInit the driver answers NOT_INITIALIZED to all but a few calls.
    {"cuCtxGetCurrent_before_init", false, [](const Handles&) { CUcontext c; return int{cuCtxGetCurrent(&c)}; },
     CUDA_ERROR_NOT_INITIALIZED},
    {"cuDeviceGet_before_init", false, [](const Handles&) { CUdevice d; return int{cuDeviceGet(&d, 0)}; },
     CUDA_ERROR_NOT_INITIALIZED},
    {"cuDevicePrimaryCtxRetain_before_init", false,
     [](const Handles&) { CUcontext c; return int{cuDevicePrimaryCtxRetain(&c, 0)}; }, CUDA_ERROR_NOT_INITIALIZED},
    {"cuCtxPushCurrent_before_init", false, [](const Handles&) { return int{cuCtxPushCurrent(nullptr)}; },
     CUDA_ERROR_NOT_INITIALIZED},
    {"cuCtxPopCurrent_before_init", false, [](const Handles&) { CUcontext c; return int{cuCtxPopCurrent(&c)}; },
     CUDA_ERROR_NOT_INITIALIZED},
    {"cuLaunchKernel_before_init", false,
     [](const Handles&) {
       // Even with a null function, the missing cuInit is what gets reported, so the
       // initialisation check comes before any handle check.
       return int{cuLaunchKernel(nullptr, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr)};
     },
     CUDA_ERROR_NOT_INITIALIZED},
    {"cuMemcpyAsync_before_init", false, [](const Handles&) { return int{cuMemcpyAsync(0, 0, 4, nullptr)}; },
     CUDA_ERROR_NOT_INITIALIZED},
    {"cuGraphLaunch_before_init", false, [](const Handles&) { return int{cuGraphLaunch(nullptr, nullptr)}; },
     CUDA_ERROR_NOT_INITIALIZED},
    {"cuDriverGetVersion_before_init", false, [](const Handles&) { int v; return int{cuDriverGetVersion(&v)}; },
     CUDA_SUCCESS},
    {"cuInit_with_flags", false, [](const Handles&) { return int{cuInit(1)}; }, CUDA_ERROR_INVALID_VALUE},

    // Driver: null outputs, bad ordinals, handles of the wrong kind.
    {"cuCtxGetCurrent_null", true, [](const Handles&) { return int{cuCtxGetCurrent(nullptr)}; },
     CUDA_ERROR_INVALID_VALUE},
    {"cuDeviceGet_null", true, [](const Handles&) { return int{cuDeviceGet(nullptr, 0)}; }, CUDA_ERROR_INVALID_VALUE},
    {"cuDeviceGet_ordinal", true, [](const Handles&) { CUdevice d; return int{cuDeviceGet(&d, 4)}; },
     CUDA_ERROR_INVALID_DEVICE},
    {"cuDeviceGet_negative", true, [](const Handles&) { CUdevice d; return int{cuDeviceGet(&d, -1)}; },
     CUDA_ERROR_INVALID_DEVICE},
    {"cuDevicePrimaryCtxRetain_null", true, [](const Handles&) { return int{cuDevicePrimaryCtxRetain(nullptr, 0)}; },
     CUDA_ERROR_INVALID_VALUE},
    {"cuDevicePrimaryCtxRetain_ordinal", true,
     [](const Handles&) { CUcontext c; return int{cuDevicePrimaryCtxRetain(&c, 7)}; }, CUDA_ERROR_INVALID_DEVICE},
    {"cuCtxPushCurrent_null", true, [](const Handles&) { return int{cuCtxPushCurrent(nullptr)}; },
     CUDA_ERROR_INVALID_CONTEXT},
    {"cuCtxPushCurrent_stream", true,
     [](const Handles& h) { return int{cuCtxPushCurrent(reinterpret_cast<CUcontext>(h.stream))}; },
     CUDA_ERROR_INVALID_CONTEXT},
    {"cuCtxPopCurrent_empty_stack", true,
     [](const Handles&) {
       // Setup made the runtime's primary context current; the first pop removes it and its result
       // is ignored, so the second pop meets an empty stack.
       CUcontext c = nullptr;
       cuCtxPopCurrent(&c);  // the runtime's context
       return int{cuCtxPopCurrent(&c)};
     },
     CUDA_ERROR_INVALID_CONTEXT},
    {"cuLaunchKernel_null_function", true,
     [](const Handles&) { return int{cuLaunchKernel(nullptr, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr)}; },
     CUDA_ERROR_INVALID_HANDLE},
    {"cuLaunchKernel_module_as_function", true,
     [](const Handles& h) {
       // A live module handle passed as a function must be told apart by kind, not just checked
       // for null.
       return int{cuLaunchKernel(reinterpret_cast<CUfunction>(h.module), 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr,
                                 nullptr)};
     },
     CUDA_ERROR_INVALID_HANDLE},
    {"cuLaunchKernel_context_as_stream", true,
     [](const Handles& h) {
       // The function, grid and block are valid, so only the context passed as a stream is wrong.
       return int{cuLaunchKernel(h.function, 1, 1, 1, 32, 1, 1, 0, reinterpret_cast<CUstream>(h.ctx), nullptr,
                                 nullptr)};
     },
     CUDA_ERROR_INVALID_HANDLE},
    {"cuLaunchKernel_empty_grid", true,
     [](const Handles& h) { return int{cuLaunchKernel(h.function, 0, 1, 1, 32, 1, 1, 0, nullptr, nullptr, nullptr)}; },
     CUDA_ERROR_INVALID_VALUE},
    {"cuFuncSetBlockShape_before_init", false,
     [](const Handles&) { return int{cuFuncSetBlockShape(nullptr, 32, 1, 1)}; }, CUDA_ERROR_NOT_INITIALIZED},
    {"cuFuncSetBlockShape_zero_extent", true,
     [](const Handles& h) { return int{cuFuncSetBlockShape(h.function, 32, 0, 1)}; }, CUDA_ERROR_INVALID_VALUE},
    {"cuFuncSetAttribute_before_init", false,
     [](const Handles&) { return int{cuFuncSetAttribute(nullptr, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 0)}; },
     CUDA_ERROR_NOT_INITIALIZED},
    {"cuFuncSetAttribute_module_as_function", true,
     [](const Handles& h) {
       // Setting a writable attribute on a module handle, so only the handle kind is wrong.
       return int{cuFuncSetAttribute(reinterpret_cast<CUfunction>(h.module),
                                     CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT, 50)};
     },
     CUDA_ERROR_INVALID_HANDLE},
    {"cuFuncSetAttribute_read_only", true,
     [](const Handles& h) { return int{cuFuncSetAttribute(h.function, CU_FUNC_ATTRIBUTE_NUM_REGS, 32)}; },
     CUDA_ERROR_INVALID_VALUE},
    {"cuFuncSetAttribute_dynamic_shared_past_opt_in", true,
     [](const Handles& h) {
       // 1 << 30 is 1073741824 bytes of dynamic shared memory requested.
       return int{cuFuncSetAttribute(h.function, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 1 << 30)};
     },
     CUDA_ERROR_INVALID_VALUE},
    {"cuFuncSetCacheConfig_module_as_function", true,
     [](const Handles& h) {
       return int{cuFuncSetCacheConfig(reinterpret_cast<CUfunction>(h.module), CU_FUNC_CACHE_PREFER_L1)};
     },
     CUDA_ERROR_INVALID_HANDLE},
    {"cudaFuncSetAttribute_CUfunction", true,
     [](const Handles& h) {
       // A driver CUfunction passed to the runtime is reported as an unknown device function, not
       // as a bad handle.
       return int{cudaFuncSetAttribute(h.function, cudaFuncAttributeMaxDynamicSharedMemorySize, 0)};
     },
     cudaErrorInvalidDeviceFunction},
    {"cudaFuncSetCacheConfig_CUfunction", true,
     [](const Handles& h) { return int{cudaFuncSetCacheConfig(h.function, cudaFuncCachePreferL1)}; },
     cudaErrorInvalidDeviceFunction},
    {"cuLaunchGrid_module_as_function", true,
     [](const Handles& h) { return int{cuLaunchGrid(reinterpret_cast<CUfunction>(h.module), 1, 1)}; },
     CUDA_ERROR_INVALID_HANDLE},
    {"cuLaunchCooperativeKernelMultiDevice_null_list", true,
     [](const Handles&) { return int{cuLaunchCooperativeKernelMultiDevice(nullptr, 1, 0)}; },
     CUDA_ERROR_INVALID_VALUE},
    {"cuLaunchCooperativeKernelMultiDevice_unknown_flag", true,
     [](const Handles& h) {
       // Zero-initialising leaves shared memory and kernel parameters empty; all dimensions are 1
       // and the handles are live, so only the 0x80 flag causes the refusal.
       CUDA_LAUNCH_PARAMS p{};
       p.function = h.function;
       p.gridDimX = p.gridDimY = p.gridDimZ = p.blockDimX = p.blockDimY = p.blockDimZ = 1;
       p.hStream = h.stream;
       return int{cuLaunchCooperativeKernelMultiDevice(&p, 1, 0x80)};
     },
     CUDA_ERROR_INVALID_VALUE},
    {"cuModuleGetFunction_unknown_name", true,
     [](const Handles& h) { CUfunction f; return int{cuModuleGetFunction(&f, h.module, "no_such_kernel")}; },
     CUDA_ERROR_NOT_FOUND},
    {"cuModuleGetFunction_context_as_module", true,
     [](const Handles& h) {
       CUfunction f;
       // A context handle passed where a module is due, asking for a function name the setup
       // module does contain.
       return int{cuModuleGetFunction(&f, reinterpret_cast<CUmodule>(h.ctx), "k")};
     },
     CUDA_ERROR_INVALID_HANDLE},
    {"cuMemcpyAsync_null", true, [](const Handles&) { return int{cuMemcpyAsync(0, 0, 4, nullptr)}; },
     CUDA_ERROR_INVALID_VALUE},
    {"cuStreamSynchronize_module_as_stream", true,
     [](const Handles& h) { return int{cuStreamSynchronize(reinterpret_cast<CUstream>(h.module))}; },
     CUDA_ERROR_INVALID_HANDLE},

    // Runtime.
    {"cudaGetDeviceCount_null", true, [](const Handles&) { return int{cudaGetDeviceCount(nullptr)}; },
     cudaErrorInvalidValue},
    {"cudaGetDevice_null", true, [](const Handles&) { return int{cudaGetDevice(nullptr)}; }, cudaErrorInvalidValue},
    {"cudaGetDeviceProperties_null", true, [](const Handles&) { return int{cudaGetDeviceProperties(nullptr, 0)}; },
     cudaErrorInvalidValue},
    {"cudaGetDeviceProperties_ordinal", true,
     [](const Handles&) { cudaDeviceProp p; return int{cudaGetDeviceProperties(&p, 3)}; }, cudaErrorInvalidDevice},
    {"cudaGetDriverEntryPointByVersion_null", true,
     [](const Handles&) {
       // Both the symbol and the output pointer are null.
       return int{cudaGetDriverEntryPointByVersion(nullptr, nullptr, CUDART_VERSION, cudaEnableDefault, nullptr)};
     },
     cudaErrorInvalidValue},
    // An unknown symbol is no error: a null pointer and a status say so.
    {"cudaGetDriverEntryPointByVersion_unknown", true,
     [](const Handles&) {
       // fn starts non-null and status starts at success, so the checks below prove the call wrote
       // both; otherwise the row returns -1, which never equals cudaSuccess.
       void* fn = &kNotAPointer;
       cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSuccess;
       const cudaError_t e = cudaGetDriverEntryPointByVersion("cuNoSuchCall", &fn, CUDART_VERSION,
                                                              cudaEnableDefault, &status);
       return fn == nullptr && status == cudaDriverEntryPointSymbolNotFound ? int{e} : -1;
     },
     cudaSuccess},
    {"cudaGetDriverEntryPointByVersion_newer_than_driver", true,
     [](const Handles&) {
       void* fn = nullptr;
       // 99000 is passed as the requested version for a call the driver does have, so only the
       // version is refused.
       return int{cudaGetDriverEntryPointByVersion("cuCtxGetCurrent", &fn, 99000, cudaEnableDefault, nullptr)};
     },
     cudaErrorInvalidValue},
    {"cudaFree_host_pointer", true, [](const Handles&) { return int{cudaFree(&kNotAPointer)}; },
     cudaErrorInvalidValue},
    {"cudaLaunchKernel_unknown_function", true,
     [](const Handles&) {
       // The address of a plain int was never registered as a kernel.
       return int{cudaLaunchKernel(&kNotAPointer, dim3(1), dim3(32), nullptr, 0, nullptr)};
     },
     cudaErrorInvalidDeviceFunction},
    // A driver function handle is no runtime kernel, though both are pointers.
    {"cudaLaunchKernel_driver_function", true,
     [](const Handles& h) {
       // The function is live, so only its kind causes the refusal.
       return int{cudaLaunchKernel(reinterpret_cast<const void*>(h.function), dim3(1), dim3(32), nullptr, 0, nullptr)};
     },
     cudaErrorInvalidDeviceFunction},
    {"cudaStreamSynchronize_module_as_stream", true,
     [](const Handles& h) { return int{cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(h.module))}; },
     cudaErrorInvalidResourceHandle},
    {"cudaMemcpy_bad_direction", true,
     [](const Handles&) {
       int a = 0, b = 0;
       // No cudaMemcpyKind is 7, yet the enumeration can hold it (its range
       // runs to the next power of two), so passing it is defined.
       const int direction = 7;
       cudaMemcpyKind kind;
       std::memcpy(&kind, &direction, sizeof(kind));
       // Host-to-host copy of 4 valid bytes, so only the direction is wrong.
       return int{cudaMemcpy(&a, &b, sizeof(a), kind)};
     },
     cudaErrorInvalidMemcpyDirection},

    // CUPTI.
    {"cuptiGetTimestamp_null", true, [](const Handles&) { return int{cuptiGetTimestamp(nullptr)}; },
     CUPTI_ERROR_INVALID_PARAMETER},
    {"cuptiGetVersion_null", true, [](const Handles&) { return int{cuptiGetVersion(nullptr)}; },
     CUPTI_ERROR_INVALID_PARAMETER},
    {"cuptiGetResultString_null", true,
     [](const Handles&) { return int{cuptiGetResultString(CUPTI_SUCCESS, nullptr)}; }, CUPTI_ERROR_INVALID_PARAMETER},
    {"cuptiActivityEnable_invalid_kind", true,
     [](const Handles&) { return int{cuptiActivityEnable(CUPTI_ACTIVITY_KIND_INVALID)}; }, CUPTI_ERROR_INVALID_KIND},
    {"cuptiActivityEnable_past_last_kind", true,
     [](const Handles&) { return int{cuptiActivityEnable(CUPTI_ACTIVITY_KIND_COUNT)}; }, CUPTI_ERROR_INVALID_KIND},
    {"cuptiActivityRegisterCallbacks_null", true,
     [](const Handles&) { return int{cuptiActivityRegisterCallbacks(nullptr, nullptr)}; },
     CUPTI_ERROR_INVALID_PARAMETER},
    {"cuptiEnableDomain_unknown_subscriber", true,
     [](const Handles& h) {
       // A context handle was never returned by cuptiSubscribe.
       return int{cuptiEnableDomain(1, reinterpret_cast<CUpti_SubscriberHandle>(h.ctx), CUPTI_CB_DOMAIN_DRIVER_API)};
     },
     CUPTI_ERROR_INVALID_PARAMETER},
    {"cuptiEnableCallback_unknown_subscriber", true,
     [](const Handles& h) {
       // Likewise a stream handle, used with callback id 1.
       return int{cuptiEnableCallback(1, reinterpret_cast<CUpti_SubscriberHandle>(h.stream),
                                      CUPTI_CB_DOMAIN_RUNTIME_API, 1)};
     },
     CUPTI_ERROR_INVALID_PARAMETER},
    {"cuptiGetDeviceId_stream_as_context", true,
     [](const Handles& h) {
       std::uint32_t id;
       return int{cuptiGetDeviceId(reinterpret_cast<CUcontext>(h.stream), &id)};
     },
     CUPTI_ERROR_INVALID_CONTEXT},
    {"cuptiGetDeviceId_null", true, [](const Handles& h) { return int{cuptiGetDeviceId(h.ctx, nullptr)}; },
     CUPTI_ERROR_INVALID_PARAMETER},
    {"cuptiGetStreamId_module_as_stream", true,
     [](const Handles& h) {
       std::uint32_t id;
       return int{cuptiGetStreamId(h.ctx, reinterpret_cast<CUstream>(h.module), &id)};
     },
     CUPTI_ERROR_INVALID_STREAM},
    {"cuptiGetStreamId_null", true, [](const Handles& h) { return int{cuptiGetStreamId(h.ctx, h.stream, nullptr)}; },
     CUPTI_ERROR_INVALID_PARAMETER},
    {"cuptiActivityGetNumDroppedRecords_null", true,
     [](const Handles&) { return int{cuptiActivityGetNumDroppedRecords(nullptr, 0, nullptr)}; },
     CUPTI_ERROR_INVALID_PARAMETER},
    {"cuptiActivityGetNextRecord_null", true,
     [](const Handles&) { return int{cuptiActivityGetNextRecord(nullptr, 0, nullptr)}; },
     CUPTI_ERROR_INVALID_PARAMETER},
    {"cuptiActivitySetAttribute_unknown", true,
     [](const Handles&) {
       std::size_t v = 1, size = sizeof(v);
       // 1000 is cast to an attribute the enumeration does not name; the value and its size are
       // otherwise consistent.
       return int{cuptiActivitySetAttribute(static_cast<CUpti_ActivityAttribute>(1000), &size, &v)};
     },
     CUPTI_ERROR_INVALID_PARAMETER},
    {"cuptiActivitySetAttribute_short_value", true,
     [](const Handles&) {
       std::size_t v = 1, size = 1;
       // A one-byte size is less than the size_t this attribute takes.
       return int{cuptiActivitySetAttribute(CUPTI_ACTIVITY_ATTR_DEVICE_BUFFER_SIZE, &size, &v)};
     },
     CUPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT},
    {"cuptiActivityPushExternalCorrelationId_invalid_kind", true,
     [](const Handles&) {
       // The invalid correlation kind with an otherwise ordinary id.
       return int{cuptiActivityPushExternalCorrelationId(CUPTI_EXTERNAL_CORRELATION_KIND_INVALID, 1)};
     },
     CUPTI_ERROR_INVALID_PARAMETER},
    {"cuptiActivityPopExternalCorrelationId_empty", true,
     [](const Handles&) {
       std::uint64_t id;
       // Nothing was pushed for CUSTOM1 in this row, so the pop finds an empty queue.
       return int{cuptiActivityPopExternalCorrelationId(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM1, &id)};
     },
     CUPTI_ERROR_QUEUE_EMPTY},
    {"cuptiGetCubinCrc_null", true, [](const Handles&) { return int{cuptiGetCubinCrc(nullptr)}; },
     CUPTI_ERROR_INVALID_PARAMETER},
    {"cuptiPCSamplingEnable_null", true, [](const Handles&) { return int{cuptiPCSamplingEnable(nullptr)}; },
     CUPTI_ERROR_INVALID_PARAMETER},
};

// Calls Reset from control.h with 5 before each row and with its default after, so each row starts
// from the same platform state and leaves nothing for the next.
class EntryPointStrictness : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { Reset(5); }
  void TearDown() override { Reset(); }
};

// Rows marked initialised get live handles of every kind first; the others run with all handles
// null and nothing initialised.
TEST_P(EntryPointStrictness, RefusesWithTheRealCode) {
  const Row& row = GetParam();
  Handles h;
  if (row.initialised) {
    // cudaFree(nullptr) initialises the runtime and makes its primary context current without
    // allocating, so cuCtxGetCurrent then yields that context.
    ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
    ASSERT_EQ(cuCtxGetCurrent(&h.ctx), CUDA_SUCCESS);
    ASSERT_EQ(cudaStreamCreate(&h.stream), cudaSuccess);
    FunctionDesc fn;
    fn.name = "k";
    // The module holds one function named "k", so looking up "k" succeeds while "no_such_kernel"
    // is not found.
    ASSERT_EQ(LoadModule({{fn}, true}, &h.module), CUDA_SUCCESS);
    ASSERT_EQ(cuModuleGetFunction(&h.function, h.module, "k"), CUDA_SUCCESS);
  }
  // The row's name is streamed into the failure message to show which call failed.
  EXPECT_EQ(row.call(h), row.expected) << row.what;
}

// Name gives each instance a readable test name taken from the row.
INSTANTIATE_TEST_SUITE_P(Table, EntryPointStrictness, ::testing::ValuesIn(kRows), Name);

// cuptiGetLastError gives the thread's last failure once, then success.
TEST(CuptiLastError, ReportsTheLastFailureOnceAndPerThread) {
  Reset(5);
  // Drains any failure left on this thread; the result is ignored.
  cuptiGetLastError();  // whatever earlier tests on this thread left
  EXPECT_EQ(cuptiGetLastError(), CUPTI_SUCCESS);
  // Two failures in a row: only the later one, INVALID_PARAMETER, should remain.
  EXPECT_EQ(cuptiActivityEnable(CUPTI_ACTIVITY_KIND_INVALID), CUPTI_ERROR_INVALID_KIND);
  EXPECT_EQ(cuptiGetTimestamp(nullptr), CUPTI_ERROR_INVALID_PARAMETER);
  // A fresh thread has its own slot, so it sees success despite the failures above.
  std::thread([] { EXPECT_EQ(cuptiGetLastError(), CUPTI_SUCCESS); }).join();
  // The main thread's last failure is reported once, then cleared to success.
  EXPECT_EQ(cuptiGetLastError(), CUPTI_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cuptiGetLastError(), CUPTI_SUCCESS);
  // Restores the platform's default state for later tests.
  Reset();
}

}  // namespace
}  // namespace kovra::sim
