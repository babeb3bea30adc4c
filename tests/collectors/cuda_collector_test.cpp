// The static CUDA device list, read from devices of the simulated platform.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "collectors/cuda_collector.h"
#include "kovra_sim/control.h"

namespace kovra::nvidia {
namespace {

class CudaCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
  void TearDown() override { sim::Reset(); }
};

sim::DeviceConfig Device(std::string name, std::uint8_t uuid_seed) {
  sim::DeviceConfig device;
  device.name = std::move(name);
  for (std::size_t k = 0; k < device.uuid.size(); ++k) {
    device.uuid[k] = static_cast<std::uint8_t>(uuid_seed + k * 0x11);
  }
  return device;
}

TEST(FormatGpuUuidTest, GroupsOfEightFourFourFourTwelve) {
  const std::array<std::uint8_t, 16> bytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(FormatGpuUuid(bytes), "GPU-00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(FormatGpuUuid({}), "GPU-00000000-0000-0000-0000-000000000000");
}

TEST_F(CudaCollectorTest, ListsEveryDeviceWithItsProperties) {
  sim::DeviceConfig first = Device("Sim A", 0x00);
  sim::DeviceConfig second = sim::DeviceConfig::ForComputeCapability(9, 0);
  second.name = "Sim B";
  second.uuid = Device("", 0x01).uuid;
  second.l2_cache_size = 50 * 1024 * 1024;
  second.shared_mem_per_block = 48 * 1024;
  second.regs_per_block = 32768;
  second.multiprocessor_count = 132;
  sim::ConfigureDevices({first, second});

  const std::vector<CudaStaticDeviceInfo> devices = CudaCollector().Collect();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, 0);
  EXPECT_EQ(devices[0].name, "Sim A");
  EXPECT_EQ(devices[0].uuid, "GPU-00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(devices[0].compute_major, 8);
  EXPECT_EQ(devices[0].compute_minor, 6);
  EXPECT_EQ(devices[0].l2_cache_size, first.l2_cache_size);
  EXPECT_EQ(devices[0].shared_mem_per_block, 49152);
  EXPECT_EQ(devices[0].regs_per_block, first.regs_per_block);
  EXPECT_EQ(devices[0].multi_processor_count, 28);
  EXPECT_EQ(devices[0].warp_size, 32);

  EXPECT_EQ(devices[1].id, 1);
  EXPECT_EQ(devices[1].name, "Sim B");
  EXPECT_EQ(devices[1].uuid, "GPU-01122334-4556-6778-899a-abbccddeef00");
  EXPECT_EQ(devices[1].compute_major, 9);
  EXPECT_EQ(devices[1].compute_minor, 0);
  EXPECT_EQ(devices[1].l2_cache_size, 50 * 1024 * 1024);
  EXPECT_EQ(devices[1].shared_mem_per_block, 48 * 1024);
  EXPECT_EQ(devices[1].regs_per_block, 32768);
  EXPECT_EQ(devices[1].multi_processor_count, 132);
}

TEST_F(CudaCollectorTest, AFailingPropertyQueryDropsOnlyThatDevice) {
  sim::DeviceConfig broken = Device("broken", 0x00);
  broken.fail_properties = true;
  sim::ConfigureDevices({broken, Device("kept", 0x00)});
  const std::vector<CudaStaticDeviceInfo> devices = CudaCollector().Collect();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, 1);
  EXPECT_EQ(devices[0].name, "kept");
}

TEST_F(CudaCollectorTest, NoDriverOrAFailingCountGivesAnEmptyList) {
  sim::SetDriverPresent(false);
  EXPECT_TRUE(CudaCollector().Collect().empty());
  sim::SetDriverPresent(true);
  sim::InjectResult("cudaGetDeviceCount", 35);
  EXPECT_TRUE(CudaCollector().Collect().empty());
  EXPECT_EQ(CudaCollector().Collect().size(), 1u);  // the injection was for one call
}

TEST_F(CudaCollectorTest, ANameFillingTheWholeFieldIsKeptWhole) {
  const std::string long_name(255, 'n');
  sim::ConfigureDevices({Device(long_name, 0x00)});
  const std::vector<CudaStaticDeviceInfo> devices = CudaCollector().Collect();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, long_name);
}

}  // namespace
}  // namespace kovra::nvidia
