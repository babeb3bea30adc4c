// API and resource callbacks, correlation, entry points, fault injection,
// no-driver mode.
#include <gtest/gtest.h>

#include <cuda.h>
#include <cudaTypedefs.h>
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <cupti_target.h>

#include <map>
#include <string>
#include <vector>

#include "kovra_sim/control.h"
#include "sim_test_client.h"

namespace kovra::sim {
namespace {

using testing::Callback;
using testing::TestClient;

// Fixture for every test in this file: SetUp calls Reset with 3 and TearDown calls it with no
// argument, so the simulator state is reset before and after each test.
class CallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(3); }
  void TearDown() override { Reset(); }
};

// Keeps the runtime and driver API callbacks in their recorded order and drops resource-domain
// callbacks, so the counts and positions checked below do not depend on resource events.
std::vector<Callback> Api(const std::vector<Callback>& all) {
  std::vector<Callback> out;
  for (const auto& c : all) {
    if (c.domain != CUPTI_CB_DOMAIN_RESOURCE) out.push_back(c);
  }
  return out;
}

TEST_F(CallbacksTest, RuntimeCallAndItsDriverCallShareOneCorrelationId) {
  void* dev = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, 256), cudaSuccess);
  std::vector<std::uint8_t> host(256, 1);
  TestClient client;
  ASSERT_EQ(client.Subscribe(), CUPTI_SUCCESS);
  cuptiEnableDomain(1, client.subscriber(), CUPTI_CB_DOMAIN_RUNTIME_API);
  cuptiEnableDomain(1, client.subscriber(), CUPTI_CB_DOMAIN_DRIVER_API);
  // Buffers are registered before memcpy activity is enabled, so the records of both copies have
  // somewhere to go.
  client.RegisterBuffers();
  cuptiActivityEnable(CUPTI_ACTIVITY_KIND_MEMCPY);
  ASSERT_EQ(cudaMemcpy(dev, host.data(), 256, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(host.data(), dev, 256, cudaMemcpyDeviceToHost), cudaSuccess);
  // A forced flush hands over every pending record, so ForEachRecord below sees both memcpy
  // records.
  cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);

  auto calls = Api(client.callbacks());
  // Each cudaMemcpy gives four callbacks (runtime enter, driver enter, driver exit, runtime exit),
  // so two copies give 8.
  ASSERT_EQ(calls.size(), 8u);
  // Runtime enter, driver enter, driver exit, runtime exit; one id per call.
  const std::pair<CUpti_CallbackDomain, CUpti_ApiCallbackSite> order[] = {
      {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_API_ENTER},
      {CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_API_ENTER},
      {CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_API_EXIT},
      {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_API_EXIT}};
  // i - i % 4 is the first callback of the same cudaMemcpy. For example, i = 6 gives 4, so
  // callbacks 4 to 7 must share the id of callback 4.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(calls[i].domain, order[i % 4].first) << i;
    EXPECT_EQ(calls[i].site, order[i % 4].second) << i;
    EXPECT_EQ(calls[i].correlation_id, calls[i - i % 4].correlation_id) << i;
  }
  EXPECT_NE(calls[0].correlation_id, calls[4].correlation_id);
  EXPECT_EQ(calls[0].function, "cudaMemcpy");
  EXPECT_EQ(calls[0].cbid, static_cast<CUpti_CallbackId>(CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy_v3020));
  // The direction of each copy picks the driver function: the host-to-device copy runs through
  // cuMemcpyHtoD_v2, the device-to-host copy through cuMemcpyDtoH_v2.
  EXPECT_EQ(calls[1].function, "cuMemcpyHtoD_v2");
  EXPECT_EQ(calls[5].function, "cuMemcpyDtoH_v2");
  // The runtime enter callback must carry a params pointer that can be read as
  // cudaMemcpy_v3020_params.
  const auto* params = static_cast<const cudaMemcpy_v3020_params*>(calls[0].params);
  ASSERT_NE(params, nullptr);

  std::vector<std::uint32_t> record_ids;
  client.ForEachRecord(
      [&](CUpti_Activity* r) { record_ids.push_back(reinterpret_cast<CUpti_ActivityMemcpy6*>(r)->correlationId); });
  // Each memcpy activity record carries the correlation id of the API call that made it, and the
  // records come in call order.
  EXPECT_EQ(record_ids, (std::vector<std::uint32_t>{calls[0].correlation_id, calls[4].correlation_id}));
}

TEST_F(CallbacksTest, LaunchCallbacksCarryParamsSymbolAndContext) {
  TestClient client;
  ASSERT_EQ(client.Subscribe(), CUPTI_SUCCESS);
  cuptiEnableDomain(1, client.subscriber(), CUPTI_CB_DOMAIN_RUNTIME_API);
  cuptiEnableDomain(1, client.subscriber(), CUPTI_CB_DOMAIN_DRIVER_API);
  LaunchDesc k;
  k.kernel = "reduce";
  k.grid = {12, 1, 1};
  ASSERT_EQ(LaunchKernel(k), cudaSuccess);
  // With the driver API selected, LaunchKernel returns a CUresult, so its result is compared with
  // CUDA_SUCCESS.
  k.api = Api::kDriver;
  k.grid = {5, 1, 1};
  ASSERT_EQ(LaunchKernel(k), CUDA_SUCCESS);
  CUcontext current = nullptr;
  cuCtxGetCurrent(&current);

  int launches = 0;
  for (const auto& c : client.callbacks()) {
    if (c.domain == CUPTI_CB_DOMAIN_RESOURCE) continue;
    // Every runtime and driver callback, launch or not, must report the context that is current
    // after the launches.
    EXPECT_EQ(c.context, current);
    const bool launch = (c.domain == CUPTI_CB_DOMAIN_RUNTIME_API && c.cbid == CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000) ||
                        (c.domain == CUPTI_CB_DOMAIN_DRIVER_API && c.cbid == CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel);
    if (launch) {
      ++launches;
      EXPECT_EQ(c.symbol, "reduce");
      EXPECT_TRUE(c.launch_grid_x == 12 || c.launch_grid_x == 5);
    } else {
      // Only launch callbacks name the kernel symbol. Every other API callback must leave it
      // empty.
      EXPECT_EQ(c.symbol, "") << c.function;
    }
  }
  // Runtime launch: runtime and driver, enter and exit; driver launch: enter and exit.
  EXPECT_EQ(launches, 6);
}

TEST_F(CallbacksTest, CudaCallInsideACallbackGetsItsOwnCorrelationId) {
  struct State {
    CUpti_SubscriberHandle sub = nullptr;
    std::map<std::string, std::uint32_t> ids;
  } state;
  // The callback records the correlation id of each function at its enter site. On the enter of
  // cudaLaunchKernel it makes a nested cudaGetDevice call, so that call's callbacks run inside the
  // launch's callbacks.
  auto cb = [](void* user, CUpti_CallbackDomain, CUpti_CallbackId, const void* data) {
    auto* s = static_cast<State*>(user);
    const auto* cd = static_cast<const CUpti_CallbackData*>(data);
    // Exit callbacks are ignored, so the map holds the ids seen at enter.
    if (cd->callbackSite != CUPTI_API_ENTER) return;
    // A later call with the same function name overwrites the earlier id.
    s->ids[cd->functionName] = cd->correlationId;
    if (std::string(cd->functionName) == "cudaLaunchKernel") {
      int d = -1;
      cudaGetDevice(&d);
    }
  };
  ASSERT_EQ(cuptiSubscribe(&state.sub, cb, &state), CUPTI_SUCCESS);
  cuptiEnableDomain(1, state.sub, CUPTI_CB_DOMAIN_RUNTIME_API);
  cuptiEnableDomain(1, state.sub, CUPTI_CB_DOMAIN_DRIVER_API);
  ASSERT_EQ(LaunchKernel(LaunchDesc{}), cudaSuccess);
  // Unsubscribing before the checks stops further callbacks from touching state.
  cuptiUnsubscribe(state.sub);
  ASSERT_TRUE(state.ids.count("cudaGetDevice"));
  EXPECT_NE(state.ids["cudaGetDevice"], state.ids["cudaLaunchKernel"]);
  // The driver call made by the runtime launch shares the launch's id. The nested runtime call
  // gets a new one.
  EXPECT_EQ(state.ids["cuLaunchKernel"], state.ids["cudaLaunchKernel"]);
}

TEST_F(CallbacksTest, OnlyEnabledCallbacksRunAndOnlyWhileSubscribed) {
  TestClient client;
  ASSERT_EQ(client.Subscribe(), CUPTI_SUCCESS);
  // Subscribing alone enables no callback, so this launch records nothing.
  ASSERT_EQ(LaunchKernel(LaunchDesc{}), cudaSuccess);
  EXPECT_TRUE(client.callbacks().empty());
  // Only the cudaLaunchKernel callback id is enabled. The next launch therefore records its enter
  // and exit, and the Memset records nothing.
  ASSERT_EQ(cuptiEnableCallback(1, client.subscriber(), CUPTI_CB_DOMAIN_RUNTIME_API,
                                CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000),
            CUPTI_SUCCESS);
  ASSERT_EQ(LaunchKernel(LaunchDesc{}), cudaSuccess);
  ASSERT_EQ(Memset(SetDesc{}), cudaSuccess);
  auto calls = client.callbacks();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_EQ(c.function, "cudaLaunchKernel");
  // A callback id outside the runtime domain's range is refused with
  // CUPTI_ERROR_INVALID_PARAMETER.
  EXPECT_EQ(cuptiEnableCallback(1, client.subscriber(), CUPTI_CB_DOMAIN_RUNTIME_API, 100000),
            CUPTI_ERROR_INVALID_PARAMETER);

  // A second subscriber is refused while the first holds on.
  CUpti_SubscriberHandle second = nullptr;
  EXPECT_EQ(cuptiSubscribe(&second, nullptr, nullptr), CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED);
  ASSERT_EQ(cuptiUnsubscribe(client.subscriber()), CUPTI_SUCCESS);
  ASSERT_EQ(LaunchKernel(LaunchDesc{}), cudaSuccess);
  // After unsubscribing, the launch adds no callbacks, so the count stays at the two recorded
  // before.
  EXPECT_EQ(client.callbacks().size(), 2u);
  // Once the first subscriber has left, the slot is free, and a subscriber with no callback and no
  // user data is accepted.
  ASSERT_EQ(cuptiSubscribe(&second, nullptr, nullptr), CUPTI_SUCCESS);
  EXPECT_EQ(cuptiUnsubscribe(second), CUPTI_SUCCESS);
}

// A refused cuptiSubscribe_v2 learns who holds the subscription, as CUPTI
// tells it: a subscriber that named itself, or another tool.
TEST_F(CallbacksTest, RefusedSecondFormNamesTheHolder) {
  // Wraps cuptiSubscribe_v2 with a sized parameter block that carries this caller's name and the
  // buffer in which a refused caller receives the holder's name.
  const auto subscribe = [](const char* name, char* old_name, std::size_t old_size, CUpti_SubscriberHandle* out) {
    CUpti_SubscriberParams params{};
    params.structSize = CUpti_SubscriberParams_STRUCT_SIZE;
    params.subscriberName = name;
    params.oldSubscriberName = old_name;
    params.oldSubscriberSize = old_size;
    return cuptiSubscribe_v2(out, nullptr, nullptr, &params);
  };
  struct Case {
    const char* holder_name;   // the first subscriber's own name (null: none)
    const char* other_tool;    // another tool holding CUPTI instead (null: none)
    std::size_t buffer;        // the refused caller's buffer for the name
    std::string told;
  };
  // The expected text per case: a holder named "first" is reported as "CUPTI for first"; an
  // unnamed holder gives an empty string; another tool is reported by its own name; and an 8-byte
  // buffer keeps the first 7 characters, "CUPTI f", plus the terminator.
  for (const Case& c : {Case{"first", nullptr, 64, "CUPTI for first"}, Case{nullptr, nullptr, 64, ""},
                        Case{nullptr, "other-tool", 64, "other-tool"}, Case{"first", nullptr, 8, "CUPTI f"}}) {
    SCOPED_TRACE(c.told);
    // Reset drops the previous case's subscription, so each case starts with the slot free.
    Reset();
    CUpti_SubscriberHandle first = nullptr;
    if (c.other_tool != nullptr) {
      SetOtherSubscriber(c.other_tool);
    } else {
      ASSERT_EQ(subscribe(c.holder_name, nullptr, 0, &first), CUPTI_SUCCESS);
    }
    // The buffer is filled with 'x' rather than zeros, so reading it as a C string only passes if
    // the refused call writes a terminator inside the buffer.
    std::vector<char> told(c.buffer, 'x');
    CUpti_SubscriberHandle second = nullptr;
    EXPECT_EQ(subscribe("second", told.data(), told.size(), &second), CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED);
    EXPECT_EQ(std::string(told.data()), c.told);
    // The plain cuptiSubscribe form is refused too while the slot is held.
    EXPECT_EQ(cuptiSubscribe(&second, nullptr, nullptr), CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED);
  }
  // Released, the subscription can be had; a parameter block without its size is refused.
  Reset();
  // SetOtherSubscriber is called twice, the second time with an empty name. After that, the
  // subscribes below are expected to get past the multiple-subscriber check.
  SetOtherSubscriber("other-tool");
  SetOtherSubscriber("");
  CUpti_SubscriberParams unsized{};
  CUpti_SubscriberHandle handle = nullptr;
  // A zero-initialized block has structSize 0 and is refused with CUPTI_ERROR_INVALID_PARAMETER. A
  // null block is accepted.
  EXPECT_EQ(cuptiSubscribe_v2(&handle, nullptr, nullptr, &unsized), CUPTI_ERROR_INVALID_PARAMETER);
  ASSERT_EQ(cuptiSubscribe_v2(&handle, nullptr, nullptr, nullptr), CUPTI_SUCCESS);
  EXPECT_EQ(cuptiUnsubscribe(handle), CUPTI_SUCCESS);
}

TEST_F(CallbacksTest, ModuleLoadAndUnloadRunResourceCallbacks) {
  TestClient client;
  ASSERT_EQ(client.Subscribe(), CUPTI_SUCCESS);
  cuptiEnableDomain(1, client.subscriber(), CUPTI_CB_DOMAIN_RESOURCE);
  ModuleDesc desc;
  desc.functions.push_back(FunctionDesc{});
  desc.functions.back().name = "k0";
  // The image is built from the same description as the loaded module, so its size is what each
  // module callback must report.
  const auto image = BuildModuleImage(desc);
  CUmodule mod = nullptr;
  ASSERT_EQ(LoadModule(desc, &mod), CUDA_SUCCESS);
  ASSERT_EQ(UnloadModule(mod), CUDA_SUCCESS);
  // A second unload of the same handle fails with CUDA_ERROR_INVALID_HANDLE and, as the id list
  // shows, runs no further callback.
  EXPECT_EQ(UnloadModule(mod), CUDA_ERROR_INVALID_HANDLE);
  std::vector<CUpti_CallbackId> ids;
  for (const auto& c : client.callbacks()) {
    // Context-created callbacks are skipped, so only the module events are checked against the
    // image size and module id.
    if (c.cbid == CUPTI_CBID_RESOURCE_CONTEXT_CREATED) continue;
    ids.push_back(c.cbid);
    EXPECT_EQ(c.cubin_size, image.size());
    EXPECT_NE(c.module_id, 0u);
  }
  // Loading gives a loaded callback and then a profiled callback. Unloading gives one
  // unload-starting callback.
  EXPECT_EQ(ids, (std::vector<CUpti_CallbackId>{CUPTI_CBID_RESOURCE_MODULE_LOADED, CUPTI_CBID_RESOURCE_MODULE_PROFILED,
                                                 CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING}));
}

TEST_F(CallbacksTest, CudaFreeOfNullCreatesAndBindsThePrimaryContext) {
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
  CUcontext ctx = nullptr;
  ASSERT_EQ(cuCtxGetCurrent(&ctx), CUDA_SUCCESS);
  // cuInit by itself leaves no context current on this thread.
  EXPECT_EQ(ctx, nullptr);
  ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
  ASSERT_EQ(cuCtxGetCurrent(&ctx), CUDA_SUCCESS);
  CUcontext primary = nullptr;
  // Retaining the primary context of device 0 returns the same handle that cudaFree(nullptr) made
  // current.
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS);
  EXPECT_EQ(ctx, primary);
  // 99 is a value the call must overwrite; 0 shows that the context belongs to device 0.
  std::uint32_t device = 99;
  EXPECT_EQ(cuptiGetDeviceId(ctx, &device), CUPTI_SUCCESS);
  EXPECT_EQ(device, 0u);
}

TEST_F(CallbacksTest, DriverEntryPointsByBaseName) {
  void* fn = nullptr;
  cudaDriverEntryPointQueryResult status{};
  ASSERT_EQ(cudaGetDriverEntryPointByVersion("cuCtxPushCurrent", &fn, 13000, cudaEnableDefault, &status), cudaSuccess);
  EXPECT_EQ(status, cudaDriverEntryPointSuccess);
  // A working cuCtxPushCurrent (the _v2 symbol; its address is not compared:
  // across a Windows DLL boundary the caller's address is an import thunk).
  ASSERT_NE(fn, nullptr);
  CUcontext primary = nullptr;
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS);
  // Calling through the returned pointer pushes the primary context, which cuCtxGetCurrent then
  // reports.
  ASSERT_EQ(reinterpret_cast<PFN_cuCtxPushCurrent_v4000>(fn)(primary), CUDA_SUCCESS);
  CUcontext current = nullptr;
  ASSERT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
  EXPECT_EQ(current, primary);
  // The context is popped and released, so this thread has no current context for the lookup
  // below.
  ASSERT_EQ(cuCtxPopCurrent(&current), CUDA_SUCCESS);
  ASSERT_EQ(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
  ASSERT_EQ(cudaGetDriverEntryPointByVersion("cuCtxGetCurrent", &fn, 13000, cudaEnableDefault, &status), cudaSuccess);
  // A non-null value is put in ctx, so the test can see the looked-up function write null when no
  // context is current.
  CUcontext ctx = reinterpret_cast<CUcontext>(1);
  EXPECT_EQ(reinterpret_cast<PFN_cuCtxGetCurrent_v4000>(fn)(&ctx), CUDA_SUCCESS);
  EXPECT_EQ(ctx, nullptr);
  // An unknown symbol still returns cudaSuccess. The failure shows only in status, and fn is set
  // to null.
  EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuNoSuchThing", &fn, 13000, cudaEnableDefault, &status),
            cudaSuccess);
  EXPECT_EQ(status, cudaDriverEntryPointSymbolNotFound);
  EXPECT_EQ(fn, nullptr);
}

TEST_F(CallbacksTest, DevicePropertiesAndAFailingOrdinal) {
  DeviceConfig a;
  a.fail_properties = true;
  DeviceConfig b = DeviceConfig::ForComputeCapability(9, 0);
  // A 255-character name fills cudaDeviceProp's 256-byte name field, leaving room for the
  // terminator.
  b.name = std::string(255, 'n');
  for (std::uint8_t i = 0; i < 16; ++i) b.uuid[i] = static_cast<std::uint8_t>(0x11 * i);
  b.multiprocessor_count = 132;
  ConfigureDevices({a, b});
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 2);
  cudaDeviceProp prop{};
  // Device 0 is configured to fail its property query, so cudaGetDeviceProperties reports
  // cudaErrorInvalidDevice for it, while device 1 still answers.
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 0), cudaErrorInvalidDevice);
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
  EXPECT_EQ(std::string(prop.name), b.name);
  EXPECT_EQ(static_cast<std::uint8_t>(prop.uuid.bytes[15]), 0xff);
  EXPECT_EQ(prop.major, 9);
  EXPECT_EQ(prop.minor, 0);
  EXPECT_EQ(prop.multiProcessorCount, 132);
  // The per-multiprocessor limits are not set on b, so they are expected to come from
  // ForComputeCapability(9, 0).
  EXPECT_EQ(prop.maxThreadsPerMultiProcessor, 2048);
  EXPECT_EQ(prop.maxBlocksPerMultiProcessor, 32);
  EXPECT_EQ(prop.sharedMemPerMultiprocessor, 233472u);
  EXPECT_EQ(prop.regsPerMultiprocessor, 65536);
  EXPECT_EQ(prop.warpSize, 32);
  // Ordinal 2 is one past the two configured devices.
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 2), cudaErrorInvalidDevice);
  // With an empty device list, cudaGetDeviceCount reports cudaErrorNoDevice.
  ConfigureDevices({});
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
}

struct InjectionCase {
  const char* name;
  // The number of matching calls to fail; -1 fails every call.
  int count;
  int expected_failures;  // of five calls
};

class InjectionTest : public CallbacksTest, public ::testing::WithParamInterface<InjectionCase> {};

TEST_P(InjectionTest, InjectedResultsLastAsLongAsAsked) {
  const InjectionCase& c = GetParam();
  // cudaMalloc is called five times, and each failure must be cudaErrorMemoryAllocation. Injecting
  // into cudaFree fails no allocation, so that case expects 0, and its cudaFree results are not
  // checked.
  InjectResult(c.name, cudaErrorMemoryAllocation, c.count);
  int failures = 0;
  for (int i = 0; i < 5; ++i) {
    void* p = nullptr;
    cudaError_t r = cudaMalloc(&p, 64);
    if (r != cudaSuccess) {
      EXPECT_EQ(r, cudaErrorMemoryAllocation);
      ++failures;
    } else {
      // Only a successful allocation is freed, since p stays null on failure.
      cudaFree(p);
    }
  }
  EXPECT_EQ(failures, c.expected_failures);
}

INSTANTIATE_TEST_SUITE_P(Counts, InjectionTest,
                         ::testing::Values(InjectionCase{"cudaMalloc", 1, 1}, InjectionCase{"cudaMalloc", 3, 3},
                                           InjectionCase{"cudaMalloc", -1, 5},
                                           // By base name into the driver call the runtime makes.
                                           InjectionCase{"cuMemAlloc", 2, 2}, InjectionCase{"cudaFree", 5, 0}));

TEST_F(CallbacksTest, InjectedResultReachesTheExitCallbackAndClears) {
  TestClient client;
  ASSERT_EQ(client.Subscribe(), CUPTI_SUCCESS);
  cuptiEnableDomain(1, client.subscriber(), CUPTI_CB_DOMAIN_RUNTIME_API);
  InjectResult("cudaGetDevice", cudaErrorInvalidValue, -1);
  int d = 0;
  EXPECT_EQ(cudaGetDevice(&d), cudaErrorInvalidValue);
  // A call failed by injection still runs both its enter and exit runtime callbacks.
  EXPECT_EQ(client.callbacks().size(), 2u);
  ClearInjections("cudaGetDevice");
  EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
  // Without a count, the injected result fails one call: the first cuptiEnableDomain is refused
  // and the second succeeds.
  InjectResult("cuptiEnableDomain", CUPTI_ERROR_INSUFFICIENT_PRIVILEGES);
  EXPECT_EQ(cuptiEnableDomain(1, client.subscriber(), CUPTI_CB_DOMAIN_DRIVER_API), CUPTI_ERROR_INSUFFICIENT_PRIVILEGES);
  EXPECT_EQ(cuptiEnableDomain(1, client.subscriber(), CUPTI_CB_DOMAIN_DRIVER_API), CUPTI_SUCCESS);
}

TEST_F(CallbacksTest, WithoutADriverEverythingFailsAsTheRealStackDoes) {
  SetDriverPresent(false);
  // count starts at 5 so that any value the failing call leaves in it could be seen.
  int count = 5;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInsufficientDriver);
  EXPECT_EQ(cudaFree(nullptr), cudaErrorInsufficientDriver);
  void* fn = nullptr;
  EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuCtxGetCurrent", &fn, 13000, 0, nullptr), cudaErrorInsufficientDriver);
  // Without a driver, runtime calls return cudaErrorInsufficientDriver, cuInit returns
  // CUDA_ERROR_NO_DEVICE, and the CUPTI calls that need the driver return CUPTI_ERROR_UNKNOWN.
  EXPECT_EQ(cuInit(0), CUDA_ERROR_NO_DEVICE);
  CUpti_SubscriberHandle sub = nullptr;
  EXPECT_EQ(cuptiSubscribe(&sub, nullptr, nullptr), CUPTI_ERROR_UNKNOWN);
  EXPECT_EQ(cuptiActivityEnable(CUPTI_ACTIVITY_KIND_KERNEL), CUPTI_ERROR_UNKNOWN);
  CUpti_Device_GetChipName_Params chip{};
  chip.structSize = CUpti_Device_GetChipName_Params_STRUCT_SIZE;
  EXPECT_EQ(cuptiDeviceGetChipName(&chip), CUPTI_ERROR_UNKNOWN);
  const char* text = nullptr;
  // Result strings and timestamps keep working with no driver present.
  EXPECT_EQ(cuptiGetResultString(CUPTI_ERROR_UNKNOWN, &text), CUPTI_SUCCESS);
  EXPECT_STREQ(text, "CUPTI_ERROR_UNKNOWN");
  std::uint64_t t = 0;
  EXPECT_EQ(cuptiGetTimestamp(&t), CUPTI_SUCCESS);
  EXPECT_GT(t, 0u);
}

TEST_F(CallbacksTest, ResultStringsAreTheEnumNames) {
  const std::pair<CUptiResult, const char*> cases[] = {
      {CUPTI_SUCCESS, "CUPTI_SUCCESS"},
      {CUPTI_ERROR_INVALID_OPERATION, "CUPTI_ERROR_INVALID_OPERATION"},
      {CUPTI_ERROR_MAX_LIMIT_REACHED, "CUPTI_ERROR_MAX_LIMIT_REACHED"},
      {CUPTI_ERROR_NOT_INITIALIZED, "CUPTI_ERROR_NOT_INITIALIZED"},
      {CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED, "CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED"},
      {CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED, "CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED"},
      {CUPTI_ERROR_UNKNOWN, "CUPTI_ERROR_UNKNOWN"}};
  for (const auto& [code, name] : cases) {
    const char* text = nullptr;
    ASSERT_EQ(cuptiGetResultString(code, &text), CUPTI_SUCCESS);
    EXPECT_STREQ(text, name);
  }
  const char* text = nullptr;
  // A code that is not a CUptiResult enumerator is refused with CUPTI_ERROR_INVALID_PARAMETER.
  EXPECT_EQ(cuptiGetResultString(static_cast<CUptiResult>(12345), &text), CUPTI_ERROR_INVALID_PARAMETER);
  EXPECT_STREQ(cudaGetErrorName(cudaErrorInsufficientDriver), "cudaErrorInsufficientDriver");
}

}  // namespace
}  // namespace kovra::sim
