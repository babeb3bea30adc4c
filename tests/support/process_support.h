#pragma once

// The few operating-system services the tests need beyond the platform layer:
// the environment, the running executable and child processes. One
// implementation file per OS (process_support_*.cpp), picked by the build.

#include <string>
#include <vector>

namespace kovra::testing {

// Sets (replacing) or removes a variable of this process's environment, as
// std::getenv and child processes see it.
void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);

// Full path of the running test executable.
std::string CurrentExecutable();

// True when the Windows API under the tests is Wine's, which differs from
// Windows in a few guarantees the tests check.
bool RunningUnderWine();

// A process running `executable` with `arguments`, started by Start and
// waited for by Wait (or by the destructor).
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the process could not be started.
  bool Start(const std::string& executable, const std::vector<std::string>& arguments);
  // The exit code, or -1 when the process did not end normally or never ran.
  int Wait();

 private:
  long long id_ = -1;  // process id, or process handle, by OS
};

}  // namespace kovra::testing
