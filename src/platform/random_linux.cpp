#include "platform/random.h"

#include <sys/random.h>
#include <unistd.h>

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

void RandomBytes(void* out, std::size_t size) noexcept {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::getrandom(bytes + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  // Without getrandom: mix what RandomUInt32 falls back on into each word.
  for (std::uint64_t counter = 0; done < size; ++counter) {
    std::uint64_t word = (std::uint64_t{RandomUInt32()} << 32) ^ RandomUInt32();
    word ^= counter * std::uint64_t{0x9E3779B97F4A7C15};
    word ^= static_cast<std::uint32_t>(::getpid());
    for (int i = 0; i < 8 && done < size; ++i, word >>= 8) bytes[done++] = static_cast<unsigned char>(word);
  }
}

}  // namespace kovra
