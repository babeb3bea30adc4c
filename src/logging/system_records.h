#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logging/device_info.h"
#include "logging/host_sample.h"

namespace kovra {

// Input of LogInit: written to all three channels.
struct InitEvent {
  std::uint32_t pid = 0;
  std::string app;
  std::string session_id;
  std::string log_path;
  std::int64_t ts_ns = 0;
  HostSample host;
  std::vector<DeviceSample> devices;
  std::vector<CudaStaticDeviceInfo> cuda_static_devices;
};

// Input of LogShutdown: written to all three channels.
struct ShutdownEvent {
  std::uint32_t pid = 0;
  std::string app;
  std::string session_id;
  std::int64_t ts_ns = 0;
};

// Input of LogSystemStart, LogSystemStop and LogSystemSample.
struct SystemEvent {
  std::uint32_t pid = 0;
  std::string app;
  std::string session_id;
  // Name of the measurement period, or the sampler's name for samples.
  std::string name;
  std::int64_t ts_ns = 0;
  HostSample host;
  std::vector<DeviceSample> devices;
};

}  // namespace kovra
