// The simulated management library's machine model: what the entry points in
// nvml/ read. Kept in kovra_cudasim, beside the device timelines that drive it,
// so the management library and the CUDA platform share one machine.
//
// Devices are the machine's physical devices in configuration order (NVML's
// order), whatever CUDA_VISIBLE_DEVICES hides or reorders for CUDA.
//
// Lock order: Machine::mu_, then the model's own mutex, never the other way.
#pragma once

#include <cstdint>
#include <string>

namespace kovra::sim::nvml {

// What one device reads at one moment, in NVML's units.
struct Reading {
  unsigned power_mw = 0;
  unsigned long long energy_mj = 0;
  unsigned temp_c = 0;
  unsigned clk_gfx = 0;
  unsigned clk_sm = 0;
  unsigned clk_mem = 0;
  unsigned long long reasons = 0;  // clocks event reason bits
  unsigned util_gpu = 0;
  unsigned util_mem = 0;
  unsigned long long total_bytes = 0;
  unsigned long long used_bytes = 0;
  unsigned pcie_rx_kbs = 0;
  unsigned pcie_tx_kbs = 0;
};

// The first step of every entry point: counts the call, and answers what the
// call must fail with (an nvmlReturn_t), or 0 to go on. `entry` is the name
// without version suffix; `device` is -1 for calls about no device.
int Begin(const char* entry, int device);
int Init();
int Shutdown();
unsigned DeviceCount();
std::string Name(int device);
std::string Uuid(int device);  // "GPU-" and the hexadecimal UUID
unsigned PciBus(int device);
// Advances the model to now and reads it.
Reading Read(int device);

// Hooks of the CUDA platform (called with Machine::mu_ held). `physical` is
// the physical index of the device the work ran on; times in the device clock.
void RecordKernelLocked(int physical, std::uint64_t start_ns, std::uint64_t end_ns, double occupancy);
void RecordCopyLocked(int physical, std::uint64_t start_ns, std::uint64_t end_ns, std::uint64_t bytes,
                      bool to_device);
void ResetLocked(unsigned device_count);

}  // namespace kovra::sim::nvml
