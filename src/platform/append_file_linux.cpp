#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/append_file.h"

namespace kovra {

std::intptr_t AppendFile::OpenNative(const std::string& path) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoHandle;
  // A directory or device cannot hold log lines even if the open succeeded.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return kNoHandle;
  }
  return fd;
}

bool AppendFile::CloseNative(std::intptr_t handle) noexcept {
  // Linux releases the descriptor even when close reports an error; retrying
  // could close a descriptor another thread just received.
  return ::close(static_cast<int>(handle)) == 0;
}

std::size_t AppendFile::WriteNative(std::intptr_t handle, std::string_view bytes,
                                    bool* ok) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(static_cast<int>(handle), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *ok = false;
      return done;
    }
    if (n == 0) {
      *ok = false;
      return done;
    }
    done += static_cast<std::size_t>(n);
  }
  *ok = true;
  return done;
}

std::uint64_t AppendFile::SizeNative(std::intptr_t handle) noexcept {
  struct stat info {};
  if (::fstat(static_cast<int>(handle), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace kovra
