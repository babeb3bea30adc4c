#pragma once

#include <cstdint>
#include <string>

namespace kovra {

struct LoggerOptions {
  // Path prefix of every file of the session.
  std::string base_path;
  // Byte budget of one file; a line that would exceed it goes to the next
  // file. 0 means never rotate.
  std::uint64_t rotate_bytes = 67'108'864;
  bool flush_every_line = false;
  // Not used by the channels; the init record carries it.
  std::int32_t system_rate_ms = 0;
  // Files a channel keeps of this logger's; when a rotation goes past it, the
  // oldest one is deleted. 0 keeps them all.
  std::uint32_t max_files = 0;
};

}  // namespace kovra
