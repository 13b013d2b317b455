// The benchmark helpers' write loop: all of `size` bytes, through short writes and EINTR; and
// the flush to the disk.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// True when every byte went out; false on an error or a write that took nothing.
inline bool WriteAll(int fd, const void* buffer, std::size_t size) {
  const auto* data = static_cast<const char*>(buffer);
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// fdatasync, through EINTR; 0 or -1 as it returns.
inline int FlushAll(int fd) {
  int r;
  while ((r = fdatasync(fd)) != 0 && errno == EINTR) {
  }
  return r;
}
