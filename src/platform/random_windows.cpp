#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <climits>

#include "platform/random.h"

namespace kovra {

namespace {

// The system's preferred cryptographic generator; false when it refused.
bool SystemRandom(void* out, std::size_t size) noexcept {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    bytes += chunk;
    size -= chunk;
  }
  return true;
}

// Without the generator: the performance counter, the process id and an
// address, which still differ between processes started apart.
std::uint32_t FallbackUInt32() noexcept {
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  static volatile LONG calls = 0;
  const auto count = static_cast<std::uint64_t>(counter.QuadPart);
  std::uint64_t word = count ^ (std::uint64_t{::GetCurrentProcessId()} << 32) ^
                       static_cast<std::uint64_t>(::InterlockedIncrement(&calls)) * 0x9E3779B97F4A7C15ull ^
                       reinterpret_cast<std::uintptr_t>(&counter);
  word ^= word >> 29;
  word *= 0xBF58476D1CE4E5B9ull;
  word ^= word >> 32;
  return static_cast<std::uint32_t>(word);
}

}  // namespace

std::uint32_t RandomUInt32() noexcept {
  std::uint32_t value = 0;
  if (SystemRandom(&value, sizeof(value))) return value;
  return FallbackUInt32();
}

void RandomBytes(void* out, std::size_t size) noexcept {
  if (SystemRandom(out, size)) return;
  auto* bytes = static_cast<unsigned char*>(out);
  for (std::size_t done = 0; done < size;) {
    std::uint32_t word = FallbackUInt32();
    for (int i = 0; i < 4 && done < size; ++i, word >>= 8) bytes[done++] = static_cast<unsigned char>(word);
  }
}

}  // namespace kovra
