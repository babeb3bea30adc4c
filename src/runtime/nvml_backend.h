#pragma once
// GPU telemetry through the NVIDIA Management Library (NVML).
//
// NVML calls take microseconds to milliseconds and some take a driver lock,
// so none runs on the program's threads: the backend owns one thread that
// loads and initialises the library, enumerates the devices, and then samples
// every device at a fixed rate into a snapshot, whose "devices" array it
// formats there, once per round. SampleDevices hands out the latest snapshot:
// a shared reference, which each thread takes under a lock once per round
// and keeps for its lines until the next round, so a scope line takes no
// lock and only copies finished text. The library is initialised once per process and shut down
// when the last backend that holds it ends.
//
// Devices: NVML lists every GPU of the machine in its own order; CUDA sees
// those CUDA_VISIBLE_DEVICES lets through, in that order. Each NVML device is
// matched to its CUDA index by UUID, and devices CUDA does not see are left
// out. A field a device does not support (NVML_ERROR_NOT_SUPPORTED) is 0 and
// never asked again. A device that falls off the bus (NVML_ERROR_GPU_IS_LOST)
// is reported once on the console, whatever the debug switch says, and its
// later samples keep its identity with every figure 0 and `lost` set.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/gpu_backend.h"

namespace kovra {

// Starts the sampling thread and waits for its first snapshot. Null when the
// library cannot be loaded or initialised, or lists no device CUDA sees;
// `reason` then says why (written only while it is empty, like every
// factory's reason). `cuda_uuids[i]` is the UUID text of CUDA device i.
// Throws std::system_error when the thread cannot be created.
std::shared_ptr<IGpuBackend> StartNvmlBackend(std::int32_t rate_ms, std::vector<std::string> cuda_uuids,
                                              std::string& reason);

}  // namespace kovra
