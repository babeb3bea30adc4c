// Allocations and frees: bookkeeping of every family, and the memory activity
// records (kind 49) they write, joined to their API calls by correlation id.
#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <map>
#include <vector>

#include "kovra_sim/control.h"
#include "sim_test_client.h"

namespace kovra::sim {
namespace {

using testing::TestClient;

struct MemoryRecord {
  CUpti_ActivityMemoryOperationType op;
  CUpti_ActivityMemoryKind kind;
  std::uint32_t correlation_id;
  std::uint64_t address, bytes;
  std::uint32_t stream_id, is_async, device_id;
  CUpti_ActivityMemoryPoolType pool_type;
};

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset(3);
    ASSERT_EQ(client_.RegisterBuffers(), CUPTI_SUCCESS);
    ASSERT_EQ(client_.Subscribe(), CUPTI_SUCCESS);
    ASSERT_EQ(cuptiEnableDomain(1, client_.subscriber(), CUPTI_CB_DOMAIN_RUNTIME_API), CUPTI_SUCCESS);
    ASSERT_EQ(cuptiEnableDomain(1, client_.subscriber(), CUPTI_CB_DOMAIN_DRIVER_API), CUPTI_SUCCESS);
    ASSERT_EQ(cuptiActivityEnable(CUPTI_ACTIVITY_KIND_MEMORY2), CUPTI_SUCCESS);
    ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
  }
  void TearDown() override { Reset(); }

  std::vector<MemoryRecord> Records() {
    EXPECT_EQ(cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED), CUPTI_SUCCESS);
    std::vector<MemoryRecord> out;
    client_.ForEachRecord([&](CUpti_Activity* r) {
      if (r->kind != CUPTI_ACTIVITY_KIND_MEMORY2) return;
      const auto* m = reinterpret_cast<const CUpti_ActivityMemory4*>(r);
      out.push_back({m->memoryOperationType, m->memoryKind, m->correlationId, m->address, m->bytes, m->streamId,
                     m->isAsync, m->deviceId, m->memoryPoolConfig.memoryPoolType});
    });
    return out;
  }
  // The API name of every correlation id the callbacks saw at entry (the outermost call's).
  std::map<std::uint32_t, std::string> ApiNames() {
    std::map<std::uint32_t, std::string> names;
    for (const auto& c : client_.callbacks()) {
      if (c.site == CUPTI_API_ENTER) names.emplace(c.correlation_id, c.function);
    }
    return names;
  }

  TestClient client_;
};

std::uint64_t Addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST_F(MemoryTest, EveryFamilyWritesAnAllocationAndAReleaseOfItsKind) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  struct Case {
    const char* alloc_api;
    CUpti_ActivityMemoryKind kind;
    bool async;
  };
  std::vector<std::pair<Case, std::uint64_t>> made;
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 1000), cudaSuccess);
  made.push_back({{"cudaMalloc", CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, false}, Addr(p)});
  ASSERT_EQ(cudaFree(p), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&p, 2000, cudaMemAttachGlobal), cudaSuccess);
  made.push_back({{"cudaMallocManaged", CUPTI_ACTIVITY_MEMORY_KIND_MANAGED, false}, Addr(p)});
  ASSERT_EQ(cudaFree(p), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&p, 3000), cudaSuccess);
  made.push_back({{"cudaMallocHost", CUPTI_ACTIVITY_MEMORY_KIND_PINNED, false}, Addr(p)});
  ASSERT_EQ(cudaFreeHost(p), cudaSuccess);
  ASSERT_EQ(cudaHostAlloc(&p, 4000, cudaHostAllocPortable), cudaSuccess);
  made.push_back({{"cudaHostAlloc", CUPTI_ACTIVITY_MEMORY_KIND_PINNED, false}, Addr(p)});
  ASSERT_EQ(cudaFreeHost(p), cudaSuccess);
  ASSERT_EQ(cudaMallocAsync(&p, 5000, stream), cudaSuccess);
  made.push_back({{"cudaMallocAsync", CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, true}, Addr(p)});
  ASSERT_EQ(cudaFreeAsync(p, stream), cudaSuccess);
  CUdeviceptr d = 0;
  ASSERT_EQ(cuMemAlloc(&d, 6000), CUDA_SUCCESS);
  made.push_back({{"cuMemAlloc_v2", CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, false}, d});
  ASSERT_EQ(cuMemFree(d), CUDA_SUCCESS);
  std::size_t pitch = 0;
  ASSERT_EQ(cuMemAllocPitch(&d, &pitch, 700, 3, 4), CUDA_SUCCESS);
  EXPECT_EQ(pitch, 1024u);
  made.push_back({{"cuMemAllocPitch_v2", CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, false}, d});
  ASSERT_EQ(cuMemFree(d), CUDA_SUCCESS);

  const auto records = Records();
  const auto names = ApiNames();
  ASSERT_EQ(records.size(), 2 * made.size());
  for (std::size_t i = 0; i < made.size(); ++i) {
    const auto& [c, address] = made[i];
    SCOPED_TRACE(c.alloc_api);
    const MemoryRecord& a = records[2 * i];
    const MemoryRecord& f = records[2 * i + 1];
    EXPECT_EQ(a.op, CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_ALLOCATION);
    EXPECT_EQ(f.op, CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(a.address, address);
    EXPECT_EQ(f.address, address);
    EXPECT_EQ(a.bytes, f.bytes);
    EXPECT_EQ(names.at(a.correlation_id), c.alloc_api);
    EXPECT_NE(a.correlation_id, f.correlation_id);
    EXPECT_EQ(a.is_async, c.async ? 1u : 0u);
    EXPECT_EQ(a.stream_id == CUPTI_INVALID_STREAM_ID, !c.async);
    EXPECT_EQ(a.pool_type, c.async ? CUPTI_ACTIVITY_MEMORY_POOL_TYPE_LOCAL : CUPTI_ACTIVITY_MEMORY_POOL_TYPE_INVALID);
  }
  EXPECT_EQ(records[5].bytes, 3000u);
  EXPECT_EQ(records[12].bytes, 3 * pitch);
}

TEST_F(MemoryTest, FreesOfUnknownOrMismatchedAddressesAreRefusedAndWriteNothing) {
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 256), cudaSuccess);
  int on_stack = 0;
  EXPECT_EQ(cudaFree(&on_stack), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(static_cast<char*>(p) + 16), cudaErrorInvalidValue);  // not the start
  EXPECT_EQ(cudaFreeHost(p), cudaErrorInvalidValue);                        // device memory
  EXPECT_EQ(cudaFreeAsync(nullptr, nullptr), cudaErrorInvalidValue);
  ASSERT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);  // twice
  EXPECT_EQ(cuMemFree(static_cast<CUdeviceptr>(Addr(p))), CUDA_ERROR_INVALID_VALUE);
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].op, CUPTI_ACTIVITY_MEMORY_OPERATION_TYPE_RELEASE);
}

TEST_F(MemoryTest, PoolsOwnTheirAllocationsAndTheDefaultPoolCannotBeDestroyed) {
  cudaMemPoolProps props{};
  props.allocType = cudaMemAllocationTypePinned;
  props.location.type = cudaMemLocationTypeDevice;
  props.location.id = 0;
  cudaMemPool_t pool = nullptr;
  ASSERT_EQ(cudaMemPoolCreate(&pool, &props), cudaSuccess);
  void* p = nullptr;
  ASSERT_EQ(cudaMallocFromPoolAsync(&p, 4096, pool, nullptr), cudaSuccess);
  ASSERT_EQ(cudaMemPoolDestroy(pool), cudaSuccess);
  void* q = nullptr;
  EXPECT_EQ(cudaMallocFromPoolAsync(&q, 4096, pool, nullptr), cudaErrorInvalidValue);  // destroyed
  ASSERT_EQ(cudaFreeAsync(p, nullptr), cudaSuccess);  // outlives its pool
  cudaMemPool_t def = nullptr;
  ASSERT_EQ(cudaDeviceGetDefaultMemPool(&def, 0), cudaSuccess);
  EXPECT_EQ(cudaMemPoolDestroy(def), cudaErrorInvalidValue);
  props.location.id = 9;
  EXPECT_EQ(cudaMemPoolCreate(&pool, &props), cudaErrorInvalidDevice);
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].pool_type, CUPTI_ACTIVITY_MEMORY_POOL_TYPE_LOCAL);
  EXPECT_EQ(records[0].is_async, 1u);
}

TEST_F(MemoryTest, VirtualMemoryMappingsAreTheAllocationsAndOnlyUnmapEndsThem) {
  CUmemAllocationProp prop{};
  prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
  prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
  prop.location.id = 0;
  std::size_t granularity = 0;
  ASSERT_EQ(cuMemGetAllocationGranularity(&granularity, &prop, CU_MEM_ALLOC_GRANULARITY_MINIMUM), CUDA_SUCCESS);
  CUdeviceptr va = 0;
  ASSERT_EQ(cuMemAddressReserve(&va, 2 * granularity, 0, 0, 0), CUDA_SUCCESS);
  CUmemGenericAllocationHandle h = 0;
  EXPECT_EQ(cuMemCreate(&h, granularity + 1, &prop, 0), CUDA_ERROR_INVALID_VALUE);
  ASSERT_EQ(cuMemCreate(&h, granularity, &prop, 0), CUDA_SUCCESS);
  EXPECT_EQ(cuMemMap(va + 2 * granularity, granularity, 0, h, 0), CUDA_ERROR_INVALID_VALUE);  // outside
  ASSERT_EQ(cuMemMap(va, granularity, 0, h, 0), CUDA_SUCCESS);
  EXPECT_EQ(cuMemMap(va, granularity, 0, h, 0), CUDA_ERROR_INVALID_VALUE);  // overlaps
  ASSERT_EQ(cuMemRelease(h), CUDA_SUCCESS);  // the mapping holds the memory
  EXPECT_EQ(cuMemFree(va), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemAddressFree(va, 2 * granularity), CUDA_ERROR_INVALID_VALUE);  // still mapped
  ASSERT_EQ(cuMemUnmap(va, granularity), CUDA_SUCCESS);
  EXPECT_EQ(cuMemUnmap(va, granularity), CUDA_ERROR_INVALID_VALUE);
  ASSERT_EQ(cuMemAddressFree(va, 2 * granularity), CUDA_SUCCESS);
  const auto records = Records();
  const auto names = ApiNames();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].address, va);
  EXPECT_EQ(records[0].bytes, granularity);
  EXPECT_EQ(records[0].kind, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
  EXPECT_EQ(names.at(records[0].correlation_id), "cuMemMap");
  EXPECT_EQ(names.at(records[1].correlation_id), "cuMemUnmap");
}

TEST_F(MemoryTest, PoolActivityRecordsCreationAndDestruction) {
  ASSERT_EQ(cuptiActivityEnable(CUPTI_ACTIVITY_KIND_MEMORY_POOL), CUPTI_SUCCESS);
  cudaMemPoolProps props{};
  props.allocType = cudaMemAllocationTypePinned;
  props.location.type = cudaMemLocationTypeDevice;
  cudaMemPool_t pool = nullptr;
  ASSERT_EQ(cudaMemPoolCreate(&pool, &props), cudaSuccess);
  ASSERT_EQ(cudaMemPoolDestroy(pool), cudaSuccess);
  ASSERT_EQ(cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED), CUPTI_SUCCESS);
  std::vector<CUpti_ActivityMemoryPoolOperationType> ops;
  client_.ForEachRecord([&](CUpti_Activity* r) {
    if (r->kind == CUPTI_ACTIVITY_KIND_MEMORY_POOL) {
      ops.push_back(reinterpret_cast<const CUpti_ActivityMemoryPool3*>(r)->memoryPoolOperationType);
    }
  });
  EXPECT_EQ(ops, (std::vector{CUPTI_ACTIVITY_MEMORY_POOL_OPERATION_TYPE_CREATED,
                              CUPTI_ACTIVITY_MEMORY_POOL_OPERATION_TYPE_DESTROYED}));
}

}  // namespace
}  // namespace kovra::sim
