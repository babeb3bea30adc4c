#include "platform/process.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovra {

std::uint32_t CurrentProcessId() noexcept { return static_cast<std::uint32_t>(::getpid()); }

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
