// An extension module of "the program" for the Python stack tests: its native
// frames must appear between the Python frames that called them.

#include <pybind11/pybind11.h>

#include <string>
#include <thread>

#include "kovra_sim/control.h"

namespace py = pybind11;

namespace stack_test_ext {

// Launches with the interpreter lock held, as most GPU libraries do.
[[gnu::noinline]] int LaunchHoldingLock(const std::string& kernel) {
  kovra::sim::LaunchDesc desc;
  desc.kernel = kernel;
  desc.duration_ns = 1000;
  const int result = kovra::sim::LaunchKernel(desc);
  asm volatile("" ::: "memory");  // keep the launch out of tail position
  return result;
}

// Calls back into Python: one native frame between two runs of the interpreter.
[[gnu::noinline]] py::object CallFromNative(const py::object& callback) {
  py::object result = callback();
  asm volatile("" ::: "memory");
  return result;
}

[[gnu::noinline]] void NativeWorker(const std::string* kernel, int* result) {
  *result = LaunchHoldingLock(*kernel);
  asm volatile("" ::: "memory");
}

// Launches from a thread that never runs Python.
int LaunchFromNativeThread(const std::string& kernel) {
  int result = -1;
  py::gil_scoped_release release;
  std::thread worker(&NativeWorker, &kernel, &result);
  worker.join();
  return result;
}

}  // namespace stack_test_ext

PYBIND11_MODULE(kovra_stack_test_ext, m) {
  m.def("launch_holding_lock", &stack_test_ext::LaunchHoldingLock);
  m.def("call_from_native", &stack_test_ext::CallFromNative);
  m.def("launch_from_native_thread", &stack_test_ext::LaunchFromNativeThread);
}
