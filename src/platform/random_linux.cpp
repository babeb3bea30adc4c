#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <ctime>

namespace kovra {

std::uint32_t RandomUInt32() noexcept {
  std::uint32_t value = 0;
  for (;;) {
    const ssize_t got = ::getrandom(&value, sizeof(value), 0);
    if (got == static_cast<ssize_t>(sizeof(value))) return value;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  // No entropy source (very old kernel or a sandbox): the clock is the best
  // we can do, and still differs between processes started apart.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(ts.tv_nsec) ^ static_cast<std::uint32_t>(ts.tv_sec) ^
         static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&value));
}

}  // namespace kovra
