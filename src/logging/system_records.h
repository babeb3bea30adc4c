#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/device_info.h"
#include "logging/host_sample.h"
#include "logging/losses.h"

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

// Input of LogRunInfo (system channel, right after init): the process's
// place in a distributed job and one reading of both clocks taken together,
// which lets a reader line up ranks whose wall clocks disagree.
struct RunInfoEvent {
  std::uint32_t pid = 0;
  std::string app;
  std::string session_id;
  std::int64_t ts_ns = 0;
  std::int32_t rank = 0;
  std::int32_t world_size = -1;
  std::int32_t local_rank = -1;
  std::string host;  // the machine's host name
  std::string run_id;
  std::int64_t realtime_ns = 0;  // wall clock, ns since 1970-01-01 UTC
  std::int64_t steady_ns = 0;    // monotonic clock, shared by the processes of one machine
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

// Input of LogSessionSummary (system channel, once at shutdown): the lines of
// each record type the session wrote and what it lost, by cause.
struct SessionSummaryEvent {
  std::uint32_t pid = 0;
  std::string app;
  std::string session_id;
  std::int64_t ts_ns = 0;
  // Record type and line count, in the order they are written; types with no
  // line are left out.
  std::vector<std::pair<std::string_view, std::uint64_t>> written;
  // Lost records by cause; zero counts are left out, except that a failed
  // subscription (kSubscribe not 0) is written as "subscribe":0.
  LossCounts lost{};
};

}  // namespace kovra
