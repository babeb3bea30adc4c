// cudaOccupancyMaxActiveBlocksPerMultiprocessor against hand-worked cases.
#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime_api.h>

#include "kovra_sim/control.h"

namespace kovra::sim {
namespace {

struct OccupancyCase {
  const char* what;
  int major, minor;
  int block, registers, static_shared;
  std::size_t dynamic_shared;
  int expected;
};

class OccupancyTest : public ::testing::TestWithParam<OccupancyCase> {
 protected:
  void TearDown() override { Reset(); }
};

TEST_P(OccupancyTest, MatchesTheHandWorkedLimit) {
  const OccupancyCase& c = GetParam();
  Reset();
  ConfigureDevices({DeviceConfig::ForComputeCapability(c.major, c.minor)});
  ModuleDesc desc;
  FunctionDesc f;
  f.name = "k";
  f.registers = c.registers;
  f.static_shared_bytes = c.static_shared;
  desc.functions.push_back(f);
  CUmodule mod = nullptr;
  ASSERT_EQ(LoadModule(desc, &mod), CUDA_SUCCESS);
  CUfunction fn = FindFunction("k");
  ASSERT_NE(fn, nullptr);
  int runtime_blocks = -1, driver_blocks = -1;
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&runtime_blocks, HostFunction(fn), c.block, c.dynamic_shared), cudaSuccess);
  ASSERT_EQ(cuOccupancyMaxActiveBlocksPerMultiprocessor(&driver_blocks, fn, c.block, c.dynamic_shared), CUDA_SUCCESS);
  EXPECT_EQ(runtime_blocks, c.expected) << c.what;
  EXPECT_EQ(driver_blocks, c.expected) << c.what;
}

// Limits: cc 8.6 = 1536 threads (48 warps), 16 blocks, 65536 registers in 4
// partitions, 102400 B shared memory, 1024 B reserved per block, 101376 B opt-in.
// cc 7.0 = 2048 threads (64 warps), 32 blocks, 98304 B shared memory, none reserved.
INSTANTIATE_TEST_SUITE_P(
    Cases, OccupancyTest,
    ::testing::Values(
        // 8 warps: 48/8 = 6 by warps; 32 regs -> 1024 per warp, 16 warps per
        // partition -> 64 warps -> 8 blocks; shared 1024/block -> 100.
        OccupancyCase{"warps limit", 8, 6, 256, 32, 0, 0, 6},
        // 4 warps: 12 by warps; 64 regs -> 2048 per warp, 8 per partition -> 32 warps -> 8 blocks.
        OccupancyCase{"register limit", 8, 6, 128, 64, 0, 0, 8},
        // 48 KiB static + 1 KiB reserved = 50176 B -> 2 blocks; 32 warps -> 1 block by warps.
        OccupancyCase{"whole-SM block", 8, 6, 1024, 32, 49152, 0, 1},
        // 8192 static + 40000 dynamic + 1024 reserved = 49216 -> 49280 in 128 B units -> 2 blocks.
        OccupancyCase{"shared memory limit", 8, 6, 256, 16, 8192, 40000, 2},
        // 2 warps: 24 by warps, block limit 16.
        OccupancyCase{"block limit", 8, 6, 64, 0, 0, 0, 16},
        OccupancyCase{"block too large", 8, 6, 2048, 32, 0, 0, 0},
        // 255 regs -> 8192 per warp, 32 warps need 262144 > 65536 per block.
        OccupancyCase{"too many registers", 8, 6, 1024, 255, 0, 0, 0},
        OccupancyCase{"shared memory above opt-in", 8, 6, 128, 32, 0, 101377, 0},
        OccupancyCase{"zero threads", 8, 6, 0, 32, 0, 0, 0},
        // The recorder's own worked case: 256 threads, 32 regs on a 2048-thread part -> 8.
        OccupancyCase{"cc 7.0 warps and registers", 7, 0, 256, 32, 0, 0, 8},
        // cc 7.0 with 48 KiB: 98304 / 49152 = 2 blocks.
        OccupancyCase{"cc 7.0 shared memory", 7, 0, 256, 32, 49152, 0, 2}),
    [](const ::testing::TestParamInfo<OccupancyCase>& param_info) {
      std::string name = param_info.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(OccupancyErrors, UnknownFunctionIsAnInvalidDeviceFunction) {
  Reset();
  int n = 0;
  int not_a_kernel = 0;
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, &not_a_kernel, 128, 0), cudaErrorInvalidDeviceFunction);
}

// The runtime and the driver each know a kernel by handles of their own: the
// runtime by host stub or cudaKernel_t, the driver by CUfunction. Passing one
// API the other's handle fails as on a real GPU.
TEST(OccupancyErrors, EachApiRefusesTheOthersHandle) {
  Reset();
  ModuleDesc desc;
  FunctionDesc k;
  k.name = "k";
  desc.functions.push_back(k);
  CUmodule mod = nullptr;
  ASSERT_EQ(LoadModule(desc, &mod), CUDA_SUCCESS);
  CUfunction fn = FindFunction("k");
  ASSERT_NE(fn, nullptr);
  int n = -1;
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, fn, 128, 0), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaLaunchKernel(fn, dim3(1), dim3(128), nullptr, 0, nullptr), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
  auto* stub = const_cast<void*>(HostFunction(fn));
  EXPECT_EQ(cuOccupancyMaxActiveBlocksPerMultiprocessor(&n, static_cast<CUfunction>(stub), 128, 0),
            CUDA_ERROR_INVALID_HANDLE);
  // Both runtime handles name the same kernel.
  int by_stub = -1, by_kernel = -2;
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&by_stub, HostFunction(fn), 128, 0), cudaSuccess);
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&by_kernel, KernelHandle(fn), 128, 0), cudaSuccess);
  EXPECT_EQ(by_stub, by_kernel);
  EXPECT_EQ(cudaLaunchKernel(KernelHandle(fn), dim3(1), dim3(128), nullptr, 0, nullptr), cudaSuccess);
  // Unloading the module takes its runtime handles with it.
  ASSERT_EQ(UnloadModule(mod), CUDA_SUCCESS);
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, stub, 128, 0), cudaErrorInvalidDeviceFunction);
}

}  // namespace
}  // namespace kovra::sim
