// A third-party CUPTI client: it includes the toolkit headers and nothing of
// the platform, subscribes, enables the API, overhead, context and
// synchronisation kinds, launches through the driver, copies and synchronises
// through the runtime, flushes, and checks each record against what it did.
// The module image is the bytes a compiler would have produced, written here
// by hand in the platform's documented image format.
#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One function, no line table.
std::vector<std::uint8_t> ImageOf(const std::string& name) {
  const std::string strings = name + '\0';
  std::vector<std::uint8_t> img = {'K', 'V', 'S', 'I', 'M', 'M', 'O', 'D'};
  Put32(img, 1);                                                          // version
  Put32(img, 0);                                                          // flags
  Put32(img, static_cast<std::uint32_t>(28 + 40 + 4 + strings.size()));  // total size
  Put32(img, 1);                                                          // functions
  Put32(img, 0);                                                          // lines
  for (std::uint32_t v : {0u, 32u, 0u, 0u, 1024u, 16u, 0u, 0u}) Put32(img, v);
  Put32(img, 0);  // duration (u64): the default model
  Put32(img, 0);
  Put32(img, static_cast<std::uint32_t>(strings.size()));
  img.insert(img.end(), strings.begin(), strings.end());
  return img;
}

std::vector<std::vector<std::uint8_t>> g_records;  // copies of every record, in buffer order

void CUPTIAPI OnRequest(uint8_t** buf, size_t* size, size_t* max) {
  *size = 4096;  // small: the client asks more than once, each an overhead record
  // malloc's alignment covers the 8 bytes CUPTI asks for, on every C runtime
  // (Windows' has no aligned_alloc).
  *buf = static_cast<uint8_t*>(std::malloc(*size));
  *max = 0;
}

void CUPTIAPI OnComplete(CUcontext, uint32_t, uint8_t* buf, size_t, size_t valid) {
  CUpti_Activity* r = nullptr;
  while (cuptiActivityGetNextRecord(buf, valid, &r) == CUPTI_SUCCESS) {
    auto* at = reinterpret_cast<std::uint8_t*>(r);
    std::size_t size = 8;  // kinds this client does not read: the kind alone
    switch (r->kind) {
      case CUPTI_ACTIVITY_KIND_DRIVER:
      case CUPTI_ACTIVITY_KIND_RUNTIME: size = sizeof(CUpti_ActivityAPI); break;
      case CUPTI_ACTIVITY_KIND_CONTEXT: size = sizeof(CUpti_ActivityContext3); break;
      case CUPTI_ACTIVITY_KIND_OVERHEAD: size = sizeof(CUpti_ActivityOverhead3); break;
      case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION: size = sizeof(CUpti_ActivitySynchronization2); break;
      case CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION: size = sizeof(CUpti_ActivityExternalCorrelation); break;
      case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: size = sizeof(CUpti_ActivityKernel10); break;
      default: break;
    }
    g_records.emplace_back(at, at + size);
  }
  std::free(buf);
}

void CUPTIAPI OnCallback(void*, CUpti_CallbackDomain, CUpti_CallbackId, const void*) {}

template <typename T>
std::vector<T> RecordsOf(CUpti_ActivityKind kind) {
  std::vector<T> out;
  for (const auto& bytes : g_records) {
    T r;
    std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof(T)));
    if (reinterpret_cast<const CUpti_Activity*>(bytes.data())->kind == kind) out.push_back(r);
  }
  return out;
}

TEST(ThirdPartyClient, ApiOverheadContextAndSynchronisationRecords) {
  std::uint32_t version = 0;
  ASSERT_EQ(cuptiGetVersion(&version), CUPTI_SUCCESS);
  EXPECT_EQ(version, static_cast<std::uint32_t>(CUPTI_API_VERSION));

  CUpti_SubscriberHandle sub = nullptr;
  ASSERT_EQ(cuptiSubscribe(&sub, OnCallback, nullptr), CUPTI_SUCCESS);
  std::size_t buffer_bytes = 1 << 20, value_size = sizeof(buffer_bytes);
  ASSERT_EQ(cuptiActivitySetAttribute(CUPTI_ACTIVITY_ATTR_DEVICE_BUFFER_SIZE, &value_size, &buffer_bytes),
            CUPTI_SUCCESS);
  ASSERT_EQ(cuptiActivityRegisterCallbacks(OnRequest, OnComplete), CUPTI_SUCCESS);
  for (auto k : {CUPTI_ACTIVITY_KIND_RUNTIME, CUPTI_ACTIVITY_KIND_DRIVER, CUPTI_ACTIVITY_KIND_OVERHEAD,
                 CUPTI_ACTIVITY_KIND_CONTEXT, CUPTI_ACTIVITY_KIND_SYNCHRONIZATION,
                 CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION, CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL}) {
    ASSERT_EQ(cuptiActivityEnable(k), CUPTI_SUCCESS) << k;
  }
  // A failing call, then the thread's last error is that failure.
  EXPECT_EQ(cuptiActivityEnable(CUPTI_ACTIVITY_KIND_INVALID), CUPTI_ERROR_INVALID_KIND);
  EXPECT_EQ(cuptiGetLastError(), CUPTI_ERROR_INVALID_KIND);
  EXPECT_EQ(cuptiGetLastError(), CUPTI_SUCCESS);

  std::uint64_t t0 = 0, t1 = 0;
  cuptiGetTimestamp(&t0);
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
  ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
  CUcontext ctx = nullptr;
  ASSERT_EQ(cuCtxGetCurrent(&ctx), CUDA_SUCCESS);
  const std::vector<std::uint8_t> image = ImageOf("axpy");
  CUmodule mod = nullptr;
  CUfunction axpy = nullptr;
  ASSERT_EQ(cuModuleLoadData(&mod, image.data()), CUDA_SUCCESS);
  ASSERT_EQ(cuModuleGetFunction(&axpy, mod, "axpy"), CUDA_SUCCESS);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);

  ASSERT_EQ(cuptiActivityPushExternalCorrelationId(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, 42), CUPTI_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(cuLaunchKernel(axpy, 4, 1, 1, 128, 1, 1, 0, stream, nullptr, nullptr), CUDA_SUCCESS);
  }
  std::uint64_t popped = 0;
  ASSERT_EQ(cuptiActivityPopExternalCorrelationId(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, &popped), CUPTI_SUCCESS);
  EXPECT_EQ(popped, 42u);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  cuptiGetTimestamp(&t1);
  ASSERT_EQ(cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED), CUPTI_SUCCESS);
  std::size_t dropped = 99;
  ASSERT_EQ(cuptiActivityGetNumDroppedRecords(nullptr, 0, &dropped), CUPTI_SUCCESS);
  EXPECT_EQ(dropped, 0u);

  std::uint32_t context_id = 0, stream_id = 0, null_stream_id = 0;
  ASSERT_EQ(cuptiGetContextId(ctx, &context_id), CUPTI_SUCCESS);
  ASSERT_EQ(cuptiGetStreamId(ctx, stream, &stream_id), CUPTI_SUCCESS);
  ASSERT_EQ(cuptiGetStreamId(ctx, nullptr, &null_stream_id), CUPTI_SUCCESS);
  EXPECT_NE(stream_id, null_stream_id);

  // Every API call is one record in the CUPTI clock, inside the run.
  const auto driver = RecordsOf<CUpti_ActivityAPI>(CUPTI_ACTIVITY_KIND_DRIVER);
  const auto runtime = RecordsOf<CUpti_ActivityAPI>(CUPTI_ACTIVITY_KIND_RUNTIME);
  const auto kernels = RecordsOf<CUpti_ActivityKernel10>(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
  ASSERT_EQ(kernels.size(), 3u);
  std::map<std::uint32_t, CUpti_ActivityAPI> launches;  // by correlation id
  for (const auto& a : driver) {
    EXPECT_LE(t0, a.start);
    EXPECT_LE(a.start, a.end);
    EXPECT_LE(a.end, t1);
    EXPECT_EQ(a.processId, static_cast<std::uint32_t>(getpid()));
    EXPECT_NE(a.threadId, 0u);
    if (a.cbid == CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel) launches[a.correlationId] = a;
  }
  ASSERT_EQ(launches.size(), 3u);
  for (const auto& k : kernels) {
    ASSERT_EQ(launches.count(k.correlationId), 1u) << k.correlationId;
    EXPECT_EQ(launches[k.correlationId].returnValue, 0u);
    EXPECT_GE(k.start, launches[k.correlationId].start);
    EXPECT_EQ(k.streamId, stream_id);
  }
  std::map<CUpti_CallbackId, int> runtime_calls;
  for (const auto& a : runtime) runtime_calls[a.cbid] += 1;
  EXPECT_EQ(runtime_calls[CUPTI_RUNTIME_TRACE_CBID_cudaFree_v3020], 1);
  EXPECT_EQ(runtime_calls[CUPTI_RUNTIME_TRACE_CBID_cudaStreamCreate_v3020], 1);
  EXPECT_EQ(runtime_calls[CUPTI_RUNTIME_TRACE_CBID_cudaStreamSynchronize_v3020], 1);
  EXPECT_EQ(runtime_calls[CUPTI_RUNTIME_TRACE_CBID_cudaDeviceSynchronize_v3020], 1);
  // The driver call a runtime call makes shares its correlation id.
  for (const auto& a : runtime) {
    if (a.cbid != CUPTI_RUNTIME_TRACE_CBID_cudaStreamSynchronize_v3020) continue;
    bool found = false;
    for (const auto& d : driver) found |= d.correlationId == a.correlationId && d.cbid == CUPTI_DRIVER_TRACE_CBID_cuStreamSynchronize;
    EXPECT_TRUE(found);
  }

  // The three launches inside the external region, and only they, are tagged.
  const auto external = RecordsOf<CUpti_ActivityExternalCorrelation>(CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION);
  ASSERT_EQ(external.size(), 3u);
  for (const auto& x : external) {
    EXPECT_EQ(x.externalKind, CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0);
    EXPECT_EQ(x.externalId, 42u);
    EXPECT_EQ(launches.count(x.correlationId), 1u);
  }

  const auto contexts = RecordsOf<CUpti_ActivityContext3>(CUPTI_ACTIVITY_KIND_CONTEXT);
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0].contextId, context_id);
  EXPECT_EQ(contexts[0].deviceId, 0u);
  EXPECT_EQ(contexts[0].computeApiKind, CUPTI_ACTIVITY_COMPUTE_API_CUDA);
  EXPECT_EQ(contexts[0].nullStreamId, null_stream_id);
  EXPECT_GT(contexts[0].numMultiprocessors, 0);

  const auto syncs = RecordsOf<CUpti_ActivitySynchronization2>(CUPTI_ACTIVITY_KIND_SYNCHRONIZATION);
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].type, CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_STREAM_SYNCHRONIZE);
  EXPECT_EQ(syncs[0].streamId, stream_id);
  EXPECT_EQ(syncs[1].type, CUPTI_ACTIVITY_SYNCHRONIZATION_TYPE_CONTEXT_SYNCHRONIZE);
  EXPECT_EQ(syncs[1].streamId, CUPTI_SYNCHRONIZATION_INVALID_VALUE);
  std::uint64_t last_kernel_end = 0;
  for (const auto& k : kernels) last_kernel_end = std::max<std::uint64_t>(last_kernel_end, k.end);
  for (const auto& s : syncs) {
    EXPECT_EQ(s.contextId, context_id);
    EXPECT_LE(s.start, s.end);
    EXPECT_GE(s.end, last_kernel_end);  // a synchronisation ends after the work it waited for
    EXPECT_EQ(s.cudaEventId, CUPTI_SYNCHRONIZATION_INVALID_VALUE);
  }

  // Small buffers: more than one was asked for, each request an overhead record.
  const auto overhead = RecordsOf<CUpti_ActivityOverhead3>(CUPTI_ACTIVITY_KIND_OVERHEAD);
  ASSERT_GE(overhead.size(), 1u);
  for (const auto& o : overhead) {
    EXPECT_EQ(o.overheadKind, CUPTI_ACTIVITY_OVERHEAD_ACTIVITY_BUFFER_REQUEST);
    EXPECT_EQ(o.objectKind, CUPTI_ACTIVITY_OBJECT_THREAD);
    EXPECT_EQ(o.objectId.pt.processId, static_cast<std::uint32_t>(getpid()));
    EXPECT_LE(o.start, o.end);
  }

  cudaStreamDestroy(stream);
  cuModuleUnload(mod);
  EXPECT_EQ(cuptiUnsubscribe(sub), CUPTI_SUCCESS);
  EXPECT_EQ(cuptiFinalize(), CUPTI_SUCCESS);
}

}  // namespace
