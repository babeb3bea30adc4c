#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

std::size_t AppendFile::WriteNative(std::intptr_t handle, std::string_view first, std::string_view second,
                                    bool* ok) noexcept {
  // One writev: an append by one system call is not split by other appenders.
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  const std::size_t total = first.size() + second.size();
  std::size_t done = 0;
  while (done < total) {
    // After a partial write (rare: a signal, a full disk), go on from there.
    iovec rest[2];
    int count = 0;
    if (done < first.size()) {
      rest[count++] = {static_cast<char*>(parts[0].iov_base) + done, first.size() - done};
      if (!second.empty()) rest[count++] = parts[1];
    } else {
      const std::size_t into_second = done - first.size();
      rest[count++] = {static_cast<char*>(parts[1].iov_base) + into_second, second.size() - into_second};
    }
    const ssize_t n = ::writev(static_cast<int>(handle), rest, count);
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
