#include "platform/process.h"

#include <pthread.h>
#include <unistd.h>

namespace kovra {

std::uint32_t CurrentProcessId() noexcept { return static_cast<std::uint32_t>(::getpid()); }

void RunInForkedChild(void (*handler)()) noexcept { ::pthread_atfork(nullptr, nullptr, handler); }

}  // namespace kovra
