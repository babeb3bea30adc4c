// The `_kovra_client` extension module: a thin binding layer over the session
// runtime. It keeps no state of its own.
//
// The module uses multi-phase initialisation, which pybind11 2.10's module
// macro does not offer: PyInit__kovra_client checks the interpreter version
// and returns the module definition; the exec slot registers the names through
// pybind11. Every binding runs with the interpreter's lock held and none
// releases it; that lock orders all calls into the runtime.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "python/python_stacks.h"
#include "runtime/options.h"
#include "runtime/runtime.h"
#include "runtime/user_scope.h"

namespace py = pybind11;

namespace kovra {
namespace {

constexpr const char kCompiledFor[] = "3.13";

// The Python `Scope`: a name, a tag and, while entered, one open user scope.
class PyScope {
 public:
  PyScope(std::string name, std::string tag) : name_(std::move(name)), tag_(std::move(tag)) {}

  // Entering twice begins the new scope before the older one ends.
  void Enter() {
    auto fresh = std::make_unique<UserScope>(name_, tag_);
    open_.swap(fresh);
  }
  void Exit() noexcept { open_.reset(); }

 private:
  std::string name_;
  std::string tag_;
  std::unique_ptr<UserScope> open_;  // ends when the Scope is destroyed
};

void CheckPcSamplingPeriod(std::int64_t cycles) {
  if (!IsValidPcSamplingPeriod(cycles)) {
    throw py::value_error("pc_sampling_period must lie between 32 and 2147483648 cycles (2**5 to 2**31), got " +
                          std::to_string(cycles));
  }
}

// A period of 0 or less would have the sampling thread read the devices
// without pause; refused where it is given, on init and on InitOptions alike.
void CheckTelemetryRate(std::int32_t rate_ms) {
  if (rate_ms <= 0) throw py::value_error("telemetry_rate_ms must be above 0");
}

bool InitFromPython(std::string app_name, std::string log_path, bool sampling_auto_start,
                    std::int32_t system_sample_rate_ms, std::int32_t kernel_sample_rate_ms, BackendKind backend,
                    bool enable_kernel_details, bool enable_debug_output, bool enable_profiling,
                    bool enable_stack_trace, std::int32_t max_log_files, bool python_stacks, bool capture_nvtx,
                    std::int32_t telemetry_rate_ms, std::int64_t pc_sampling_period, bool track_memory) {
  if (max_log_files < 0) throw py::value_error("max_log_files must be 0 (no bound) or more");
  CheckTelemetryRate(telemetry_rate_ms);
  CheckPcSamplingPeriod(pc_sampling_period);
  InitOptions options;
  options.app_name = std::move(app_name);
  options.log_path = std::move(log_path);
  options.system_sample_rate_ms = system_sample_rate_ms;
  options.kernel_sample_rate_ms = kernel_sample_rate_ms;
  options.backend = backend;
  options.sampling_auto_start = sampling_auto_start;
  options.enable_kernel_details = enable_kernel_details;
  options.enable_debug_output = enable_debug_output;
  options.enable_profiling = enable_profiling;
  options.enable_stack_trace = enable_stack_trace;
  options.max_log_files = max_log_files;
  options.python_stacks = python_stacks;
  options.capture_nvtx = capture_nvtx;
  options.telemetry_rate_ms = telemetry_rate_ms;
  options.pc_sampling_period = pc_sampling_period;
  options.track_memory = track_memory;
  return Init(options);
}

// The classes are registered with pybind11 once per process. A second
// execution (the module imported again after being dropped from sys.modules)
// binds the types registered the first time.
void RegisterTypes(py::module_& m) {
  if (py::detail::get_type_info(typeid(BackendKind)) != nullptr) {
    py::object kind = py::type::of<BackendKind>();
    m.attr("BackendKind") = kind;
    for (const char* member : {"Auto", "Nvidia", "Amd", "None"}) m.attr(member) = kind.attr(member);
    m.attr("InitOptions") = py::type::of<InitOptions>();
    return;
  }
  py::enum_<BackendKind>(m, "BackendKind")
      .value("Auto", BackendKind::Auto)
      .value("Nvidia", BackendKind::Nvidia)
      .value("Amd", BackendKind::Amd)
      .value("None", BackendKind::None)
      .export_values();

  py::class_<InitOptions>(m, "InitOptions")
      .def(py::init<>())
      .def_readwrite("app_name", &InitOptions::app_name)
      .def_readwrite("log_path", &InitOptions::log_path)
      .def_readwrite("sampling_auto_start", &InitOptions::sampling_auto_start)
      .def_readwrite("system_sample_rate_ms", &InitOptions::system_sample_rate_ms)
      .def_readwrite("kernel_sample_rate_ms", &InitOptions::kernel_sample_rate_ms)
      .def_readwrite("backend", &InitOptions::backend)
      .def_readwrite("enable_kernel_details", &InitOptions::enable_kernel_details)
      .def_readwrite("enable_debug_output", &InitOptions::enable_debug_output)
      .def_readwrite("enable_profiling", &InitOptions::enable_profiling)
      .def_readwrite("enable_stack_trace", &InitOptions::enable_stack_trace)
      .def_readwrite("max_log_files", &InitOptions::max_log_files)
      .def_readwrite("python_stacks", &InitOptions::python_stacks)
      .def_readwrite("capture_nvtx", &InitOptions::capture_nvtx)
      .def_property(
          "telemetry_rate_ms", [](const InitOptions& o) { return o.telemetry_rate_ms; },
          [](InitOptions& o, std::int32_t rate_ms) {
            CheckTelemetryRate(rate_ms);
            o.telemetry_rate_ms = rate_ms;
          })
      .def_readwrite("track_memory", &InitOptions::track_memory)
      .def_property(
          "pc_sampling_period", [](const InitOptions& o) { return o.pc_sampling_period; },
          [](InitOptions& o, std::int64_t cycles) {
            CheckPcSamplingPeriod(cycles);
            o.pc_sampling_period = cycles;
          });
}

void RegisterFunctions(py::module_& m) {
  m.def("init", &InitFromPython, py::arg("app_name"), py::arg("log_path") = "",
        py::arg("sampling_auto_start") = false, py::arg("system_sample_rate_ms") = 0,
        py::arg("kernel_sample_rate_ms") = 0, py::arg("backend") = BackendKind::Auto,
        py::arg("enable_kernel_details") = false, py::arg("enable_debug_output") = false,
        py::arg("enable_profiling") = true, py::arg("enable_stack_trace") = true, py::arg("max_log_files") = 0,
        py::arg("python_stacks") = false, py::arg("capture_nvtx") = false, py::arg("telemetry_rate_ms") = 100,
        py::arg("pc_sampling_period") = 5000, py::arg("track_memory") = false);
  m.def("system_start", &SystemStart, py::arg("name") = "system");
  m.def("system_stop", &SystemStop, py::arg("name") = "system");
  m.def("shutdown", &Shutdown);

  // For tests and benchmarks of the Python stack readers: the reader in use,
  // switched when a name is given; and how many stacks were built from frames
  // because none was cached.
  m.def(
      "_python_frame_reader",
      [](const std::optional<std::string>& name) {
        if (name && !python::UseFrameReader(*name)) {
          throw py::value_error("unknown or unavailable frame reader: " + *name);
        }
        return std::string(python::FrameReaderName());
      },
      py::arg("name") = py::none());
  m.def("_python_stacks_built", &python::StacksBuilt);
}

void RegisterScope(py::module_& m) {
  if (py::detail::get_type_info(typeid(PyScope)) != nullptr) {
    m.attr("Scope") = py::type::of<PyScope>();
    return;
  }
  py::class_<PyScope>(m, "Scope")
      .def(py::init<std::string, std::string>(), py::arg("name"), py::arg("tag") = "")
      .def("__enter__",
           [](py::object self) {
             self.cast<PyScope&>().Enter();
             return self;
           })
      .def("__exit__", [](PyScope& scope, const py::object&, const py::object&, const py::object&) {
        scope.Exit();
      });
}

int ExecModule(PyObject* module) {
  try {
    py::detail::get_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    RegisterTypes(m);
    RegisterFunctions(m);
    RegisterScope(m);
    if (!python::InstallPythonStackReader()) throw py::error_already_set();
    return 0;
  } catch (py::error_already_set& error) {
    py::raise_from(error, PyExc_ImportError, "_kovra_client: registering the module's names failed");
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
  }
  return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&ExecModule)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_kovra_client",
    "kovra's internal native binding.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

// "3.13" followed by anything but a further digit (3.13.x, not 3.130).
bool VersionMatches(const char* version) {
  const std::size_t n = std::strlen(kCompiledFor);
  return std::strncmp(version, kCompiledFor, n) == 0 &&
         std::isdigit(static_cast<unsigned char>(version[n])) == 0;
}

}  // namespace
}  // namespace kovra

extern "C" PYBIND11_EXPORT PyObject* PyInit__kovra_client() {
  const char* version = Py_GetVersion();
  if (!kovra::VersionMatches(version)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                 "incompatible: %s.",
                 kovra::kCompiledFor, version);
    return nullptr;
  }
  return PyModuleDef_Init(&kovra::g_module_def);
}
