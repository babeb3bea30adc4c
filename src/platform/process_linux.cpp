#include "platform/process.h"

#include <unistd.h>

namespace kovra {

std::uint32_t CurrentProcessId() noexcept { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace kovra
