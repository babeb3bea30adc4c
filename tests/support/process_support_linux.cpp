/*
 * Test helpers for Linux that set or clear environment variables, find the running executable's
 * path, and spawn a child with the current environment to collect its exit code. ChildProcess
 * keeps the child's pid in id_, with -1 meaning no child. Start sets it, and Wait reaps the child
 * and resets it, so the destructor and a moved-from object never wait twice.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "support/process_support.h"

extern char** environ;

namespace kovra::testing {

void SetEnvironment(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void UnsetEnvironment(const std::string& name) { ::unsetenv(name.c_str()); }

std::string CurrentExecutable() {
  char path[PATH_MAX];
  // readlink writes no terminator, so n sizes the string; failure yields an empty string.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

ChildProcess::~ChildProcess() { Wait(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : id_(other.id_) { other.id_ = -1; }

bool ChildProcess::Start(const std::string& executable, const std::vector<std::string>& arguments) {
  std::vector<std::string> texts{executable};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into texts, which must stay alive until posix_spawn returns.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  id_ = pid;
  return true;
}

int ChildProcess::Wait() {
  if (id_ < 0) return -1;
  int status = 0;
  pid_t got;
  // Retry when a signal interrupts waitpid.
  do {
    got = ::waitpid(static_cast<pid_t>(id_), &status, 0);
  } while (got < 0 && errno == EINTR);
  id_ = -1;
  // A child ended by a signal returns -1, the same as a failed wait.
  if (got < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool RunningUnderWine() { return false; }

}  // namespace kovra::testing
