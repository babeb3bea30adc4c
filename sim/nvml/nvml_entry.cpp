// The simulated management library: NVML's entry points, with the signatures
// the recorder declares (src/runtime/nvml_api.h), answered from the machine
// model in kovra_cudasim (sim/src/nvml_model.h). A device handle is its NVML
// index plus one, so a null handle is never a device.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "nvml_model.h"
#include "platform/export.h"
#include "runtime/nvml_api.h"

namespace {

namespace model = kovra::sim::nvml;

nvmlReturn_t Result(int code) { return static_cast<nvmlReturn_t>(code); }

int Index(nvmlDevice_t device) {
  return device == nullptr ? -2 : static_cast<int>(reinterpret_cast<std::uintptr_t>(device)) - 1;
}

// Begins a call about a device: the model's answer, or NVML_SUCCESS to go on.
int Begin(const char* entry, nvmlDevice_t device, const void* out) {
  const int index = Index(device);
  const int code = model::Begin(entry, index < 0 ? -1 : index);
  if (code != 0) return code;
  if (index < 0 || out == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  return NVML_SUCCESS;
}

nvmlReturn_t CopyText(const std::string& text, char* out, unsigned int length) {
  if (out == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  if (text.size() + 1 > length) return NVML_ERROR_INSUFFICIENT_SIZE;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return NVML_SUCCESS;
}

}  // namespace

KOVRA_EXPORT_C nvmlReturn_t nvmlInit_v2(void) { return Result(model::Init()); }

KOVRA_EXPORT_C nvmlReturn_t nvmlShutdown(void) { return Result(model::Shutdown()); }

KOVRA_EXPORT_C const char* nvmlErrorString(nvmlReturn_t result) {
  switch (result) {
    case NVML_SUCCESS: return "Success";
    case NVML_ERROR_UNINITIALIZED: return "Uninitialized";
    case NVML_ERROR_INVALID_ARGUMENT: return "Invalid Argument";
    case NVML_ERROR_NOT_SUPPORTED: return "Not Supported";
    case NVML_ERROR_NO_PERMISSION: return "Insufficient Permissions";
    case NVML_ERROR_NOT_FOUND: return "Not Found";
    case NVML_ERROR_INSUFFICIENT_SIZE: return "Insufficient Size";
    case NVML_ERROR_DRIVER_NOT_LOADED: return "Driver Not Loaded";
    case NVML_ERROR_LIBRARY_NOT_FOUND: return "NVML Shared Library Not Found";
    case NVML_ERROR_FUNCTION_NOT_FOUND: return "Function Not Found";
    case NVML_ERROR_GPU_IS_LOST: return "GPU is lost";
    default: return "Unknown Error";
  }
}

KOVRA_EXPORT_C nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
  if (const int code = model::Begin("nvmlDeviceGetCount", -1)) return Result(code);
  if (deviceCount == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  *deviceCount = model::DeviceCount();
  return NVML_SUCCESS;
}

KOVRA_EXPORT_C nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
  if (const int code = model::Begin("nvmlDeviceGetHandleByIndex", static_cast<int>(index))) return Result(code);
  if (device == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  *device = reinterpret_cast<nvmlDevice_t>(static_cast<std::uintptr_t>(index) + 1);
  return NVML_SUCCESS;
}

KOVRA_EXPORT_C nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
  if (const int code = Begin("nvmlDeviceGetName", device, name)) return Result(code);
  return CopyText(model::Name(Index(device)), name, length);
}

KOVRA_EXPORT_C nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
  if (const int code = Begin("nvmlDeviceGetUUID", device, uuid)) return Result(code);
  return CopyText(model::Uuid(Index(device)), uuid, length);
}

KOVRA_EXPORT_C nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t* pci) {
  if (const int code = Begin("nvmlDeviceGetPciInfo", device, pci)) return Result(code);
  std::memset(pci, 0, sizeof *pci);
  pci->bus = model::PciBus(Index(device));
  pci->pciDeviceId = 0x10de;  // the vendor id in the low half
  std::snprintf(pci->busId, sizeof pci->busId, "00000000:%02X:00.0", pci->bus);
  std::snprintf(pci->busIdLegacy, sizeof pci->busIdLegacy, "0000:%02X:00.0", pci->bus);
  return NVML_SUCCESS;
}

KOVRA_EXPORT_C nvmlReturn_t nvmlDeviceGetMemoryInfo_v2(nvmlDevice_t device, nvmlMemory_v2_t* memory) {
  if (const int code = Begin("nvmlDeviceGetMemoryInfo", device, memory)) return Result(code);
  // The version names the layout the caller passes; any other is refused.
  if (memory->version != nvmlMemory_v2) return NVML_ERROR_INVALID_ARGUMENT;
  const model::Reading r = model::Read(Index(device));
  memory->total = r.total_bytes;
  memory->reserved = 0;
  memory->used = r.used_bytes;
  memory->free = r.total_bytes - r.used_bytes;
  return NVML_SUCCESS;
}

KOVRA_EXPORT_C nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization) {
  if (const int code = Begin("nvmlDeviceGetUtilizationRates", device, utilization)) return Result(code);
  const model::Reading r = model::Read(Index(device));
  utilization->gpu = r.util_gpu;
  utilization->memory = r.util_mem;
  return NVML_SUCCESS;
}

KOVRA_EXPORT_C nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensorType,
                                                     unsigned int* temp) {
  if (const int code = Begin("nvmlDeviceGetTemperature", device, temp)) return Result(code);
  if (sensorType != NVML_TEMPERATURE_GPU) return NVML_ERROR_INVALID_ARGUMENT;
  *temp = model::Read(Index(device)).temp_c;
  return NVML_SUCCESS;
}

KOVRA_EXPORT_C nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* power) {
  if (const int code = Begin("nvmlDeviceGetPowerUsage", device, power)) return Result(code);
  *power = model::Read(Index(device)).power_mw;
  return NVML_SUCCESS;
}

KOVRA_EXPORT_C nvmlReturn_t nvmlDeviceGetTotalEnergyConsumption(nvmlDevice_t device, unsigned long long* energy) {
  if (const int code = Begin("nvmlDeviceGetTotalEnergyConsumption", device, energy)) return Result(code);
  *energy = model::Read(Index(device)).energy_mj;
  return NVML_SUCCESS;
}

KOVRA_EXPORT_C nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* clock) {
  if (const int code = Begin("nvmlDeviceGetClockInfo", device, clock)) return Result(code);
  const model::Reading r = model::Read(Index(device));
  switch (type) {
    case NVML_CLOCK_GRAPHICS: *clock = r.clk_gfx; return NVML_SUCCESS;
    case NVML_CLOCK_SM: *clock = r.clk_sm; return NVML_SUCCESS;
    case NVML_CLOCK_MEM: *clock = r.clk_mem; return NVML_SUCCESS;
    default: return NVML_ERROR_INVALID_ARGUMENT;
  }
}

KOVRA_EXPORT_C nvmlReturn_t nvmlDeviceGetCurrentClocksEventReasons(nvmlDevice_t device,
                                                                   unsigned long long* clocksEventReasons) {
  if (const int code = Begin("nvmlDeviceGetCurrentClocksEventReasons", device, clocksEventReasons)) {
    return Result(code);
  }
  *clocksEventReasons = model::Read(Index(device)).reasons;
  return NVML_SUCCESS;
}

KOVRA_EXPORT_C nvmlReturn_t nvmlDeviceGetPcieThroughput(nvmlDevice_t device, nvmlPcieUtilCounter_t counter,
                                                        unsigned int* value) {
  if (const int code = Begin("nvmlDeviceGetPcieThroughput", device, value)) return Result(code);
  const model::Reading r = model::Read(Index(device));
  switch (counter) {
    case NVML_PCIE_UTIL_TX_BYTES: *value = r.pcie_tx_kbs; return NVML_SUCCESS;
    case NVML_PCIE_UTIL_RX_BYTES: *value = r.pcie_rx_kbs; return NVML_SUCCESS;
    default: return NVML_ERROR_INVALID_ARGUMENT;
  }
}
