// Python face of the simulated GPU platform: the control verbs of
// kovra_sim/control.h, and TraceClient, a minimal CUPTI client written against
// the toolkit's headers, so Python tests can watch what the platform produces
// without the recorder.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cuda_runtime_api.h>
#include <cupti.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "kovra_sim/control.h"

namespace py = pybind11;
using namespace kovra::sim;

namespace {

CUstream ToStream(std::uintptr_t s) { return reinterpret_cast<CUstream>(s); }

Api ParseApi(const std::string& api) {
  if (api == "runtime") return Api::kRuntime;
  if (api == "driver") return Api::kDriver;
  throw py::value_error("api must be 'runtime' or 'driver', got '" + api + "'");
}

MemoryKind ParseMemory(const std::string& m) {
  if (m == "pageable") return MemoryKind::kPageable;
  if (m == "pinned") return MemoryKind::kPinned;
  if (m == "device") return MemoryKind::kDevice;
  if (m == "managed") return MemoryKind::kManaged;
  throw py::value_error("memory kind must be pageable, pinned, device or managed, got '" + m + "'");
}

CopyKind ParseCopy(const std::string& k) {
  static const std::pair<const char*, CopyKind> kKinds[] = {
      {"HtoD", CopyKind::kHtoD}, {"DtoH", CopyKind::kDtoH}, {"HtoA", CopyKind::kHtoA}, {"AtoH", CopyKind::kAtoH},
      {"AtoA", CopyKind::kAtoA}, {"AtoD", CopyKind::kAtoD}, {"DtoA", CopyKind::kDtoA}, {"DtoD", CopyKind::kDtoD},
      {"HtoH", CopyKind::kHtoH}, {"PtoP", CopyKind::kPtoP}};
  for (const auto& [name, kind] : kKinds) {
    if (k == name) return kind;
  }
  throw py::value_error("unknown copy kind '" + k + "'");
}

Dim3 ToDim3(const std::vector<unsigned>& v) {
  if (v.empty() || v.size() > 3) throw py::value_error("dimensions take 1 to 3 values");
  Dim3 d;
  d.x = v[0];
  d.y = v.size() > 1 ? v[1] : 1;
  d.z = v.size() > 2 ? v[2] : 1;
  return d;
}

// --- TraceClient --------------------------------------------------------------

struct ActivityEntry {
  std::uint32_t kind = 0;
  std::uint64_t start = 0, end = 0, bytes = 0;
  std::uint32_t correlation_id = 0, device_id = 0, context_id = 0, stream_id = 0;
  std::string name;
  int copy_kind = 0, src_kind = 0, dst_kind = 0, memory_kind = 0;
  std::uint32_t value = 0;
  int grid[3] = {0, 0, 0}, block[3] = {0, 0, 0};
  int registers = 0, static_shared = 0, dynamic_shared = 0;
  std::uint32_t src_device = 0, dst_device = 0;
};

// The members every traced activity record carries, whatever its kind.
template <typename Record>
void ReadCommon(ActivityEntry& e, const Record& r) {
  e.start = r.start;
  e.end = r.end;
  e.correlation_id = r.correlationId;
  e.device_id = r.deviceId;
  e.context_id = r.contextId;
  e.stream_id = r.streamId;
}

// The members a copy record carries, on one device or between two.
template <typename Record>
void ReadCopy(ActivityEntry& e, const Record& m) {
  ReadCommon(e, m);
  e.bytes = m.bytes;
  e.copy_kind = m.copyKind;
  e.src_kind = m.srcKind;
  e.dst_kind = m.dstKind;
}

struct CallbackEntry {
  int domain = 0;
  std::uint32_t cbid = 0;
  int site = 0;
  std::string function, symbol;
  std::uint32_t correlation_id = 0;
  std::uint32_t context_uid = 0;
  std::uint32_t module_id = 0;
  std::size_t cubin_size = 0;
};

class TraceClient;
TraceClient* g_client = nullptr;  // CUPTI's buffer functions take no user data
std::mutex g_client_mu;

class TraceClient {
 public:
  TraceClient(const std::vector<int>& kinds, const std::vector<int>& domains, std::size_t buffer_size)
      : kinds_(kinds), buffer_size_(buffer_size) {
    {
      std::lock_guard lock(g_client_mu);
      if (g_client != nullptr) throw std::runtime_error("a TraceClient is already open");
      g_client = this;
    }
    CUptiResult r = cuptiSubscribe(&subscriber_, &TraceClient::OnCallback, this);
    if (r != CUPTI_SUCCESS) {
      Detach();
      throw std::runtime_error("cuptiSubscribe failed with " + std::to_string(static_cast<int>(r)));
    }
    for (int d : domains) cuptiEnableDomain(1, subscriber_, static_cast<CUpti_CallbackDomain>(d));
    cuptiActivityRegisterCallbacks(&TraceClient::OnRequest, &TraceClient::OnComplete);
    for (int k : kinds_) cuptiActivityEnable(static_cast<CUpti_ActivityKind>(k));
  }
  ~TraceClient() { Close(); }

  void Close() {
    if (subscriber_ == nullptr) return;
    cuptiActivityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED);
    for (int k : kinds_) cuptiActivityDisable(static_cast<CUpti_ActivityKind>(k));
    cuptiUnsubscribe(subscriber_);
    subscriber_ = nullptr;
    Detach();
  }

  int Flush(bool forced) {
    return static_cast<int>(cuptiActivityFlushAll(forced ? CUPTI_ACTIVITY_FLAG_FLUSH_FORCED : 0));
  }

  std::vector<ActivityEntry> TakeRecords() {
    std::lock_guard lock(mu_);
    return std::exchange(records_, {});
  }
  std::vector<CallbackEntry> TakeCallbacks() {
    std::lock_guard lock(mu_);
    return std::exchange(callbacks_, {});
  }
  std::size_t buffers_completed() {
    std::lock_guard lock(mu_);
    return buffers_;
  }

 private:
  void Detach() {
    std::lock_guard lock(g_client_mu);
    if (g_client == this) g_client = nullptr;
  }

  static void CUPTIAPI OnCallback(void* user, CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const void* data) {
    auto* self = static_cast<TraceClient*>(user);
    CallbackEntry e;
    e.domain = static_cast<int>(domain);
    e.cbid = cbid;
    if (domain == CUPTI_CB_DOMAIN_RESOURCE) {
      const auto* rd = static_cast<const CUpti_ResourceData*>(data);
      if ((cbid == CUPTI_CBID_RESOURCE_MODULE_LOADED || cbid == CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING ||
           cbid == CUPTI_CBID_RESOURCE_MODULE_PROFILED) &&
          rd->resourceDescriptor != nullptr) {
        const auto* md = static_cast<const CUpti_ModuleResourceData*>(rd->resourceDescriptor);
        e.module_id = md->moduleId;
        e.cubin_size = md->cubinSize;
      }
    } else if (domain == CUPTI_CB_DOMAIN_RUNTIME_API || domain == CUPTI_CB_DOMAIN_DRIVER_API) {
      const auto* cd = static_cast<const CUpti_CallbackData*>(data);
      e.site = static_cast<int>(cd->callbackSite);
      e.function = cd->functionName != nullptr ? cd->functionName : "";
      e.symbol = cd->symbolName != nullptr ? cd->symbolName : "";
      e.correlation_id = cd->correlationId;
      e.context_uid = cd->contextUid;
    }
    std::lock_guard lock(self->mu_);
    self->callbacks_.push_back(std::move(e));
  }

  static void CUPTIAPI OnRequest(uint8_t** buffer, size_t* size, size_t* max_records) {
    std::size_t bytes = 65536;
    {
      std::lock_guard lock(g_client_mu);
      if (g_client != nullptr) bytes = g_client->buffer_size_;
    }
    *buffer = static_cast<uint8_t*>(std::malloc(bytes));
    *size = *buffer != nullptr ? bytes : 0;
    *max_records = 0;
  }

  static void CUPTIAPI OnComplete(CUcontext, uint32_t, uint8_t* buffer, size_t, size_t valid) {
    std::vector<ActivityEntry> parsed;
    CUpti_Activity* rec = nullptr;
    while (valid > 0 && cuptiActivityGetNextRecord(buffer, valid, &rec) == CUPTI_SUCCESS) {
      ActivityEntry e;
      e.kind = static_cast<std::uint32_t>(rec->kind);
      switch (rec->kind) {
        case CUPTI_ACTIVITY_KIND_KERNEL:
        case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: {
          const auto* k = reinterpret_cast<const CUpti_ActivityKernel10*>(rec);
          ReadCommon(e, *k);
          e.name = k->name != nullptr ? k->name : "";
          e.grid[0] = k->gridX; e.grid[1] = k->gridY; e.grid[2] = k->gridZ;
          e.block[0] = k->blockX; e.block[1] = k->blockY; e.block[2] = k->blockZ;
          e.registers = k->registersPerThread;
          e.static_shared = k->staticSharedMemory;
          e.dynamic_shared = k->dynamicSharedMemory;
          break;
        }
        case CUPTI_ACTIVITY_KIND_MEMCPY: {
          ReadCopy(e, *reinterpret_cast<const CUpti_ActivityMemcpy6*>(rec));
          break;
        }
        case CUPTI_ACTIVITY_KIND_MEMCPY2: {
          const auto* m = reinterpret_cast<const CUpti_ActivityMemcpyPtoP4*>(rec);
          ReadCopy(e, *m);
          e.src_device = m->srcDeviceId;
          e.dst_device = m->dstDeviceId;
          break;
        }
        case CUPTI_ACTIVITY_KIND_MEMSET: {
          const auto* m = reinterpret_cast<const CUpti_ActivityMemset4*>(rec);
          ReadCommon(e, *m);
          e.bytes = m->bytes;
          e.memory_kind = m->memoryKind;
          e.value = m->value;
          break;
        }
        default: break;
      }
      parsed.push_back(std::move(e));
    }
    std::free(buffer);
    std::lock_guard lock(g_client_mu);
    if (g_client == nullptr) return;
    std::lock_guard inner(g_client->mu_);
    ++g_client->buffers_;
    for (auto& e : parsed) g_client->records_.push_back(std::move(e));
  }

  std::vector<int> kinds_;
  std::size_t buffer_size_;
  CUpti_SubscriberHandle subscriber_ = nullptr;
  std::mutex mu_;
  std::vector<ActivityEntry> records_;
  std::vector<CallbackEntry> callbacks_;
  std::size_t buffers_ = 0;
};

py::dict ToDict(const ActivityEntry& e) {
  py::dict d;
  d["kind"] = e.kind;
  d["start"] = e.start;
  d["end"] = e.end;
  d["correlation_id"] = e.correlation_id;
  d["device_id"] = e.device_id;
  d["context_id"] = e.context_id;
  d["stream_id"] = e.stream_id;
  if (e.kind == CUPTI_ACTIVITY_KIND_KERNEL || e.kind == CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL) {
    d["name"] = e.name;
    d["grid"] = py::make_tuple(e.grid[0], e.grid[1], e.grid[2]);
    d["block"] = py::make_tuple(e.block[0], e.block[1], e.block[2]);
    d["registers"] = e.registers;
    d["static_shared"] = e.static_shared;
    d["dynamic_shared"] = e.dynamic_shared;
  } else {
    d["bytes"] = e.bytes;
  }
  if (e.kind == CUPTI_ACTIVITY_KIND_MEMCPY || e.kind == CUPTI_ACTIVITY_KIND_MEMCPY2) {
    d["copy_kind"] = e.copy_kind;
    d["src_kind"] = e.src_kind;
    d["dst_kind"] = e.dst_kind;
  }
  if (e.kind == CUPTI_ACTIVITY_KIND_MEMCPY2) {
    d["src_device"] = e.src_device;
    d["dst_device"] = e.dst_device;
  }
  if (e.kind == CUPTI_ACTIVITY_KIND_MEMSET) {
    d["memory_kind"] = e.memory_kind;
    d["value"] = e.value;
  }
  return d;
}

py::dict ToDict(const CallbackEntry& e) {
  py::dict d;
  d["domain"] = e.domain;
  d["cbid"] = e.cbid;
  if (e.domain == CUPTI_CB_DOMAIN_RESOURCE) {
    d["module_id"] = e.module_id;
    d["cubin_size"] = e.cubin_size;
  } else {
    d["site"] = e.site == CUPTI_API_ENTER ? "enter" : "exit";
    d["function"] = e.function;
    d["symbol"] = e.symbol;
    d["correlation_id"] = e.correlation_id;
    d["context_uid"] = e.context_uid;
  }
  return d;
}

// The device properties Python reads and writes as plain values, under their
// Python names, in the order DeviceToDict lists them.
template <typename Device, typename Visit>
void ForEachPlainProperty(Device& d, Visit visit) {
  visit("sm_count", d.multiprocessor_count);
  visit("max_threads_per_sm", d.max_threads_per_multiprocessor);
  visit("max_threads_per_block", d.max_threads_per_block);
  visit("max_blocks_per_sm", d.max_blocks_per_multiprocessor);
  visit("warp_size", d.warp_size);
  visit("regs_per_sm", d.regs_per_multiprocessor);
  visit("regs_per_block", d.regs_per_block);
  visit("shared_mem_per_sm", d.shared_mem_per_multiprocessor);
  visit("shared_mem_per_block", d.shared_mem_per_block);
  visit("shared_mem_per_block_optin", d.shared_mem_per_block_optin);
  visit("reserved_shared_mem_per_block", d.reserved_shared_mem_per_block);
  visit("l2_cache_size", d.l2_cache_size);
  visit("total_global_mem", d.total_global_mem);
  visit("chip_name", d.chip_name);
  visit("fail_properties", d.fail_properties);
}

DeviceConfig MakeDevice(const py::kwargs& kw) {
  int major = kw.contains("major") ? kw["major"].cast<int>() : 8;
  int minor = kw.contains("minor") ? kw["minor"].cast<int>() : 6;
  DeviceConfig d = DeviceConfig::ForComputeCapability(major, minor);
  d.chip_name.clear();  // derived again from the final compute capability
  for (auto item : kw) {
    const std::string key = item.first.cast<std::string>();
    py::handle v = item.second;
    if (key == "major" || key == "minor") continue;
    if (key == "name") {
      d.name = v.cast<std::string>();
      continue;
    }
    if (key == "uuid") {
      std::string bytes = v.cast<std::string>();
      if (bytes.size() != 16) throw py::value_error("uuid takes 16 bytes");
      for (std::size_t i = 0; i < 16; ++i) d.uuid[i] = static_cast<std::uint8_t>(bytes[i]);
      continue;
    }
    bool known = false;
    ForEachPlainProperty(d, [&](const char* name, auto& field) {
      if (known || key != name) return;
      field = v.cast<std::remove_reference_t<decltype(field)>>();
      known = true;
    });
    if (!known) throw py::type_error("unknown device property '" + key + "'");
  }
  return d;
}

py::dict DeviceToDict(const DeviceConfig& d) {
  py::dict out;
  out["name"] = d.name;
  out["uuid"] = py::bytes(reinterpret_cast<const char*>(d.uuid.data()), d.uuid.size());
  out["major"] = d.major;
  out["minor"] = d.minor;
  ForEachPlainProperty(d, [&out](const char* name, const auto& field) { out[name] = field; });
  return out;
}

FunctionDesc MakeFunction(const py::dict& f) {
  FunctionDesc d;
  for (auto item : f) {
    const std::string key = item.first.cast<std::string>();
    py::handle v = item.second;
    if (key == "name") d.name = v.cast<std::string>();
    else if (key == "registers") d.registers = v.cast<int>();
    else if (key == "static_shared") d.static_shared_bytes = v.cast<int>();
    else if (key == "local_bytes") d.local_bytes_per_thread = v.cast<int>();
    else if (key == "max_threads_per_block") d.max_threads_per_block = v.cast<int>();
    else if (key == "instructions") d.instruction_count = v.cast<std::uint32_t>();
    else if (key == "source_file") d.source_file = v.cast<std::string>();
    else if (key == "source_dir") d.source_dir = v.cast<std::string>();
    else if (key == "first_line") d.first_line = v.cast<std::uint32_t>();
    else if (key == "duration_ns") d.duration_ns = v.cast<std::uint64_t>();
    else if (key == "lines") {
      for (auto line : v.cast<py::list>()) {
        auto t = line.cast<py::tuple>();
        if (t.size() != 4) throw py::value_error("a line is (pc_offset, file, dir, line)");
        d.lines.push_back({t[0].cast<std::uint32_t>(), t[1].cast<std::string>(), t[2].cast<std::string>(),
                           t[3].cast<std::uint32_t>()});
      }
    } else {
      throw py::type_error("unknown function property '" + key + "'");
    }
  }
  if (d.name.empty()) throw py::value_error("a function needs a name");
  return d;
}

ModuleDesc MakeModule(const py::list& functions, bool line_info) {
  ModuleDesc m;
  m.line_info = line_info;
  for (auto f : functions) m.functions.push_back(MakeFunction(f.cast<py::dict>()));
  return m;
}

}  // namespace

PYBIND11_MODULE(kovra_sim, m) {
  m.doc() = "Control of the simulated GPU platform (see sim/README.md).";

  // Reset waits for callbacks and deliveries on other threads: never with the GIL held.
  m.def("reset", &Reset, py::arg("seed") = 0, py::call_guard<py::gil_scoped_release>(),
        "Back to one compute capability 8.6 device and no CUPTI client.");
  m.def("seed", &Seed);
  m.def(
      "device", [](const py::kwargs& kw) { return DeviceToDict(MakeDevice(kw)); },
      "A device description (dict) with the limits of its compute capability; keywords override.");
  m.def(
      "configure_devices",
      [](const py::object& devices, int count, const py::kwargs& kw) {
        std::vector<DeviceConfig> list;
        if (!devices.is_none()) {
          for (auto d : devices) list.push_back(MakeDevice(d.cast<py::dict>()));
        } else {
          for (int i = 0; i < count; ++i) list.push_back(MakeDevice(kw));
        }
        ConfigureDevices(list);
      },
      py::arg("devices") = py::none(), py::arg("count") = 1,
      "configure_devices(devices=[dict, ...]) or configure_devices(count=N, **properties).");
  m.def("devices", [] {
    py::list out;
    for (const auto& d : Devices()) out.append(DeviceToDict(d));
    return out;
  });
  m.def("set_driver_present", &SetDriverPresent, py::arg("present"));
  m.def("set_other_subscriber", [](const std::string& tool_name) { SetOtherSubscriber(tool_name); },
        py::arg("tool_name"),
        "Another tool holds CUPTI's subscription: subscribing fails with 39 and cuptiSubscribe_v2 names\n"
        "`tool_name` as the old subscriber. An empty name releases it.");
  m.def("inject", &InjectResult, py::arg("entry_point"), py::arg("result"), py::arg("count") = 1,
        py::arg("after") = 0,
        "The next `count` calls of the entry point return `result`; count=-1: until cleared. With\n"
        "`after`, that many calls first run normally.");
  m.def("clear_injections", &ClearInjections, py::arg("entry_point") = "");
  m.def("inject_delay", &InjectDelay, py::arg("entry_point"), py::arg("milliseconds"), py::arg("count") = 1,
        "The next `count` calls of the entry point first sleep; count=-1: until cleared.");
  m.def("set_device_clock", &SetDeviceClock, py::arg("offset_ns") = 0, py::arg("drift_ppm") = 0.0,
        "The device clock reads offset_ns more than the host from now on and runs drift_ppm parts per\n"
        "million faster (negative: slower); it never goes back.");
  m.def("drop_activity_records", &DropActivityRecords, py::arg("count"),
        "The next `count` activity records are lost for want of buffer space.");
  m.def("pc_samples_taken", &PcSamplesTaken,
        "Samples the PC Sampling API has taken since the last reset, on any context.");
  m.def("inject_dropped_pc_samples", &InjectDroppedPcSamples, py::arg("samples"),
        "The next cuptiPCSamplingGetData that hands out data reports `samples` more dropped samples\n"
        "and a full hardware buffer.");
  m.def(
      "set_delivery",
      [](const std::string& mode, unsigned flush_period_ms) {
        if (mode == "sync") {
          SetDelivery(Delivery::kSynchronous, 0);
        } else if (mode == "worker") {
          SetDelivery(Delivery::kWorker, flush_period_ms);
        } else {
          throw py::value_error("delivery is 'sync' or 'worker'");
        }
      },
      py::arg("mode") = "sync", py::arg("flush_period_ms") = 0, py::call_guard<py::gil_scoped_release>());

  m.def(
      "build_module_image",
      [](const py::list& functions, bool line_info) {
        auto image = BuildModuleImage(MakeModule(functions, line_info));
        return py::bytes(reinterpret_cast<const char*>(image.data()), image.size());
      },
      py::arg("functions"), py::arg("line_info") = true);
  m.def(
      "load_module",
      [](const py::list& functions, bool line_info) {
        ModuleDesc desc = MakeModule(functions, line_info);
        CUmodule mod = nullptr;
        CUresult r;
        {
          py::gil_scoped_release release;
          r = LoadModule(desc, &mod);
        }
        if (r != CUDA_SUCCESS) throw std::runtime_error("cuModuleLoadData failed with " + std::to_string(r));
        return reinterpret_cast<std::uintptr_t>(mod);
      },
      py::arg("functions"), py::arg("line_info") = true,
      "Loads a module (functions: list of dicts) in the current context; returns its handle.");
  m.def(
      "unload_module", [](std::uintptr_t mod) { return static_cast<int>(UnloadModule(reinterpret_cast<CUmodule>(mod))); },
      py::arg("module"), py::call_guard<py::gil_scoped_release>());
  m.def(
      "launch_kernel",
      [](const std::string& kernel, const std::vector<unsigned>& grid, const std::vector<unsigned>& block,
         unsigned shared_mem, std::uintptr_t stream, std::optional<std::uint64_t> duration_ns, const std::string& api,
         int registers, int static_shared, int local_bytes, std::uint32_t instructions) {
        LaunchDesc d;
        d.kernel = kernel;
        d.grid = ToDim3(grid);
        d.block = ToDim3(block);
        d.dynamic_shared_bytes = shared_mem;
        d.stream = ToStream(stream);
        d.duration_ns = duration_ns;
        d.api = ParseApi(api);
        d.registers = registers;
        d.static_shared_bytes = static_shared;
        d.local_bytes_per_thread = local_bytes;
        d.instruction_count = instructions;
        py::gil_scoped_release release;
        return LaunchKernel(d);
      },
      py::arg("kernel") = "kernel", py::arg("grid") = std::vector<unsigned>{1, 1, 1},
      py::arg("block") = std::vector<unsigned>{128, 1, 1}, py::arg("shared_mem") = 0, py::arg("stream") = 0,
      py::arg("duration_ns") = py::none(), py::arg("api") = "runtime", py::arg("registers") = 32,
      py::arg("static_shared") = 0, py::arg("local_bytes") = 0, py::arg("instructions") = 16,
      "Launches a kernel through cudaLaunchKernel (api='runtime') or cuLaunchKernel (api='driver'); returns the "
      "result code.");
  m.def(
      "memcpy",
      [](const std::string& kind, std::size_t bytes, const std::string& host_memory, const std::string& device_memory,
         bool asynchronous, std::uintptr_t stream, const std::string& api, int src_device, int dst_device) {
        CopyDesc d;
        d.kind = ParseCopy(kind);
        d.bytes = bytes;
        d.host_memory = ParseMemory(host_memory);
        d.device_memory = ParseMemory(device_memory);
        d.async = asynchronous;
        d.stream = ToStream(stream);
        d.api = ParseApi(api);
        d.src_device = src_device;
        d.dst_device = dst_device;
        py::gil_scoped_release release;
        return Memcpy(d);
      },
      py::arg("kind") = "HtoD", py::arg("bytes") = 4096, py::arg("host_memory") = "pageable",
      py::arg("device_memory") = "device", py::arg("asynchronous") = false, py::arg("stream") = 0,
      py::arg("api") = "runtime", py::arg("src_device") = 0, py::arg("dst_device") = 1,
      "Copies `bytes` of the given kind between fresh buffers; returns the copy's result code.");
  m.def(
      "memset",
      [](std::size_t bytes, int value, const std::string& memory, bool asynchronous, std::uintptr_t stream,
         const std::string& api) {
        SetDesc d;
        d.bytes = bytes;
        d.value = value;
        d.memory = ParseMemory(memory);
        d.async = asynchronous;
        d.stream = ToStream(stream);
        d.api = ParseApi(api);
        py::gil_scoped_release release;
        return Memset(d);
      },
      py::arg("bytes") = 4096, py::arg("value") = 0, py::arg("memory") = "device", py::arg("asynchronous") = false,
      py::arg("stream") = 0, py::arg("api") = "runtime");
  m.def(
      "alloc",
      [](std::size_t bytes, const std::string& api, std::uintptr_t stream) {
        std::uint64_t address = 0;
        int r;
        {
          py::gil_scoped_release release;
          r = AllocateThrough(api, bytes, ToStream(stream), &address);
        }
        if (r == -1) throw py::value_error("unknown allocation entry point: " + api);
        if (r != 0) throw std::runtime_error(api + " failed with " + std::to_string(r));
        return address;
      },
      py::arg("bytes"), py::arg("api") = "cudaMalloc", py::arg("stream") = 0,
      "Allocates through the named entry point (cudaMalloc, cudaMallocAsync, cuMemAlloc, ...); returns the address.");
  m.def(
      "free",
      [](std::uint64_t address, const std::string& api, std::uintptr_t stream) {
        int r;
        {
          py::gil_scoped_release release;
          r = FreeThrough(api, address, ToStream(stream));
        }
        if (r == -1) throw py::value_error("unknown free entry point: " + api);
        return r;
      },
      py::arg("address"), py::arg("api") = "cudaFree", py::arg("stream") = 0,
      "Frees through the named entry point (cudaFree, cudaFreeAsync, cuMemFree, ...); returns the call's result.");
  m.def(
      "create_stream", [] { return reinterpret_cast<std::uintptr_t>(CreateStream()); },
      py::call_guard<py::gil_scoped_release>());
  m.def(
      "synchronize", [](std::uintptr_t stream) { return Synchronize(ToStream(stream)); }, py::arg("stream") = 0,
      py::call_guard<py::gil_scoped_release>());
  m.def(
      "collective_init",
      [](const std::string& folder, int rank, int world_size, double bus_gbps, std::uint64_t step_latency_ns,
         unsigned timeout_ms) {
        CollectiveGroup g;
        g.folder = folder;
        g.rank = rank;
        g.world_size = world_size;
        g.bus_gbps = bus_gbps;
        g.step_latency_ns = step_latency_ns;
        g.timeout_ms = timeout_ms;
        return CollectiveInit(g);
      },
      py::arg("folder"), py::arg("rank"), py::arg("world_size"), py::arg("bus_gbps") = 50.0,
      py::arg("step_latency_ns") = 5000, py::arg("timeout_ms") = 60000,
      "Joins the group of `world_size` ranks that meet through files in `folder` (fresh for each job);\n"
      "False for a rank outside [0, world_size) or a folder that cannot be made.");
  m.def("collective_finalize", &CollectiveFinalize);
  m.def("set_collective_delay", &SetCollectiveDelay, py::arg("delay_ns"), py::arg("count") = 1,
        "The next `count` collectives of this rank (-1: until cleared with 0) arrive delay_ns late.");
  m.def(
      "stream_ready", [](std::uintptr_t stream) { return StreamReadyNs(ToStream(stream)); }, py::arg("stream") = 0,
      py::call_guard<py::gil_scoped_release>(),
      "When the work queued so far on the stream ends on the device (what an event recorded now waits for).");
  m.def(
      "stream_wait", [](std::uintptr_t stream, std::uint64_t ready_ns) { StreamWaitUntil(ToStream(stream), ready_ns); },
      py::arg("stream"), py::arg("ready_ns"), py::call_guard<py::gil_scoped_release>(),
      "The stream's next work starts no earlier than ready_ns (as after waiting for an event).");
  for (const auto& [verb, op] : {std::pair{"all_reduce", CollectiveOp::kAllReduce},
                                 std::pair{"all_gather", CollectiveOp::kAllGather},
                                 std::pair{"reduce_scatter", CollectiveOp::kReduceScatter},
                                 std::pair{"broadcast", CollectiveOp::kBroadcast}}) {
    const CollectiveOp which = op;
    m.def(
        verb,
        [which](std::size_t bytes, std::uintptr_t stream, const std::string& dtype, const std::string& reduce,
                int root, std::uint64_t ready_ns) {
          CollectiveDesc d;
          d.op = which;
          d.bytes = bytes;
          d.stream = ToStream(stream);
          d.dtype = dtype;
          d.reduce = reduce;
          d.root = root;
          d.ready_ns = ready_ns;
          py::gil_scoped_release release;
          return Collective(d);
        },
        py::arg("bytes"), py::arg("stream") = 0, py::arg("dtype") = "f32", py::arg("reduce") = "Sum",
        py::arg("root") = 0, py::arg("ready_ns") = 0,
        "A collective with the other ranks of the group on `stream`; returns the launch's result code.");
  }
  m.def(
      "ring_transfer_ns",
      [](const std::string& op, std::size_t bytes, int world_size, double bus_gbps, std::uint64_t step_latency_ns) {
        CollectiveOp o = CollectiveOp::kAllReduce;
        if (op == "all_gather") {
          o = CollectiveOp::kAllGather;
        } else if (op == "reduce_scatter") {
          o = CollectiveOp::kReduceScatter;
        } else if (op == "broadcast") {
          o = CollectiveOp::kBroadcast;
        } else if (op != "all_reduce") {
          throw py::value_error("op is all_reduce, all_gather, reduce_scatter or broadcast");
        }
        return RingTransferNs(o, bytes, world_size, bus_gbps, step_latency_ns);
      },
      py::arg("op"), py::arg("bytes"), py::arg("world_size"), py::arg("bus_gbps") = 50.0,
      py::arg("step_latency_ns") = 5000);
  m.def(
      "set_device", [](int device) { return static_cast<int>(cudaSetDevice(device)); }, py::arg("device"),
      py::call_guard<py::gil_scoped_release>());
  m.def("timestamp", [] {
    uint64_t t = 0;
    cuptiGetTimestamp(&t);
    return t;
  });
  m.def(
      "result_string",
      [](int code) -> py::object {
        const char* s = nullptr;
        if (cuptiGetResultString(static_cast<CUptiResult>(code), &s) != CUPTI_SUCCESS) return py::none();
        return py::str(s);
      },
      py::arg("code"));
  m.def("dropped_records", &DroppedRecords);
  // The management library's model (see control.h).
  m.def("set_nvml_present", &SetNvmlPresent, py::arg("present"),
        "False: nvmlInit_v2 fails with 12 (library not found), as without the library.");
  m.def("set_nvml_unsupported",
        [](int device, const std::string& entry_point, bool unsupported) {
          SetNvmlUnsupported(device, entry_point, unsupported);
        },
        py::arg("device"), py::arg("entry_point"), py::arg("unsupported") = true,
        "The NVML entry point answers 3 (not supported) for the device.");
  m.def("lose_nvml_device", &LoseNvmlDevice, py::arg("device"),
        "From now on every NVML call about the device answers 15 (GPU is lost).");
  m.def("power_model", [](int device) {
    const PowerModel p = GetPowerModel(device);
    py::dict d;
    d["idle_mw"] = p.idle_mw;
    d["busy_mw"] = p.busy_mw;
    d["power_limit_mw"] = p.power_limit_mw;
    d["ambient_c"] = p.ambient_c;
    d["c_per_watt"] = p.c_per_watt;
    d["tau_ms"] = p.tau_ms;
    d["slowdown_c"] = p.slowdown_c;
    d["clk_sm_mhz"] = p.clk_sm_mhz;
    d["clk_mem_mhz"] = p.clk_mem_mhz;
    d["mem_busy_percent"] = p.mem_busy_percent;
    d["utilisation_window_ms"] = p.utilisation_window_ms;
    d["energy_start_mj"] = p.energy_start_mj;
    return d;
  }, py::arg("device"));
  m.def("set_power_model", [](int device, const py::kwargs& kw) {
    PowerModel p = GetPowerModel(device);
    for (auto item : kw) {
      const std::string key = py::str(item.first);
      const py::handle v = item.second;
      if (key == "idle_mw") p.idle_mw = v.cast<unsigned>();
      else if (key == "busy_mw") p.busy_mw = v.cast<unsigned>();
      else if (key == "power_limit_mw") p.power_limit_mw = v.cast<unsigned>();
      else if (key == "ambient_c") p.ambient_c = v.cast<double>();
      else if (key == "c_per_watt") p.c_per_watt = v.cast<double>();
      else if (key == "tau_ms") p.tau_ms = v.cast<double>();
      else if (key == "slowdown_c") p.slowdown_c = v.cast<unsigned>();
      else if (key == "clk_sm_mhz") p.clk_sm_mhz = v.cast<unsigned>();
      else if (key == "clk_mem_mhz") p.clk_mem_mhz = v.cast<unsigned>();
      else if (key == "mem_busy_percent") p.mem_busy_percent = v.cast<unsigned>();
      else if (key == "utilisation_window_ms") p.utilisation_window_ms = v.cast<unsigned>();
      else if (key == "energy_start_mj") p.energy_start_mj = v.cast<unsigned long long>();
      else throw py::key_error("unknown power model setting: " + key);
    }
    SetPowerModel(device, p);
  }, py::arg("device"),
        "Replaces settings of the device's model (keywords as power_model() names them); its state starts afresh.");
  m.def("nvml_reading", [](int device) {
    const NvmlReading r = ReadNvml(device);
    py::dict d;
    d["power_mw"] = r.power_mw;
    d["energy_mj"] = r.energy_mj;
    d["temp_c"] = r.temp_c;
    d["clk_sm_mhz"] = r.clk_sm_mhz;
    d["power_capped"] = r.power_capped;
    d["thermal_slowdown"] = r.thermal_slowdown;
    d["util_gpu"] = r.util_gpu;
    d["used_bytes"] = r.used_bytes;
    return d;
  }, py::arg("device"), "What the model reads now, in NVML's units.");
  m.def("nvml_call_count", [](const std::string& entry_point, int device) {
    return NvmlCallCount(entry_point, device);
  }, py::arg("entry_point"), py::arg("device") = -1);
  m.def("nvml_lifecycle", [] {
    const NvmlLifecycle l = NvmlLifecycleCounts();
    py::dict d;
    d["inits"] = l.inits;
    d["shutdowns"] = l.shutdowns;
    d["references"] = l.references;
    return d;
  });
  m.def("source_lookups", [] {
    const SourceLookupStats stats = SourceLookups();
    py::dict d;
    d["lookups"] = stats.lookups;
    d["image_reads"] = stats.image_reads;
    d["images_held"] = stats.images_held;
    return d;
  });

  py::class_<TraceClient>(m, "TraceClient",
                          "A CUPTI client: subscribes, enables activity kinds and keeps what CUPTI delivers.")
      .def(py::init<const std::vector<int>&, const std::vector<int>&, std::size_t>(),
           py::arg("kinds") = std::vector<int>{1, 2, 3, 10, 22}, py::arg("domains") = std::vector<int>{1, 2, 3},
           py::arg("buffer_size") = 65536)
      .def("flush", &TraceClient::Flush, py::arg("forced") = true, py::call_guard<py::gil_scoped_release>())
      .def("records",
           [](TraceClient& c) {
             py::list out;
             for (const auto& e : c.TakeRecords()) out.append(ToDict(e));
             return out;
           })
      .def("callbacks",
           [](TraceClient& c) {
             py::list out;
             for (const auto& e : c.TakeCallbacks()) out.append(ToDict(e));
             return out;
           })
      .def_property_readonly("buffers_completed", &TraceClient::buffers_completed)
      .def("close", &TraceClient::Close, py::call_guard<py::gil_scoped_release>())
      .def("__enter__", [](TraceClient& c) -> TraceClient& { return c; }, py::return_value_policy::reference)
      .def("__exit__", [](TraceClient& c, const py::args&) { c.Close(); });
}
