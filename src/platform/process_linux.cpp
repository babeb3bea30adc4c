#include "platform/process.h"

#include <atomic>

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovra {

namespace {

// The process id, read once: every scope line carries it, and getpid is a
// system call each time (glibc keeps no copy of it). A forked child forgets
// the parent's at once, before fork returns there.
std::atomic<std::uint32_t> g_process_id{0};

void ForgetProcessId() noexcept { g_process_id.store(0, std::memory_order_relaxed); }

}  // namespace

std::uint32_t CurrentProcessId() noexcept {
  std::uint32_t pid = g_process_id.load(std::memory_order_relaxed);
  if (pid == 0) [[unlikely]] {
    static const bool forgotten_in_children = [] {
      ::pthread_atfork(nullptr, nullptr, &ForgetProcessId);
      return true;
    }();
    (void)forgotten_in_children;
    pid = static_cast<std::uint32_t>(::getpid());
    g_process_id.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

void RunInForkedChild(void (*handler)()) noexcept { ::pthread_atfork(nullptr, nullptr, handler); }

namespace {

long Membarrier(int command) noexcept { return ::syscall(SYS_membarrier, command, 0U, 0); }

bool RegisterMembarrier() noexcept {
  const long commands = Membarrier(MEMBARRIER_CMD_QUERY);
  if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

}  // namespace

bool ProcessWideBarrierAvailable() noexcept {
  static const bool available = RegisterMembarrier();
  return available;
}

bool ProcessWideBarrier() noexcept {
  if (!ProcessWideBarrierAvailable()) return false;
  if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return true;
  // A forked child may not have inherited the registration.
  return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
         Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
}

}  // namespace kovra
