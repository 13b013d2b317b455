// Copies FILE to standard output with plain reads and writes of 1 MiB: what any converter that
// reads and writes in user space pays at the least, the floor zeb is measured against. With
// "sync", the copy is then flushed to the disk (fdatasync), as zeb flushes its output before it
// says the conversion is complete: the durable copier.
// Usage: zeb_copy FILE [sync]
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bench/write_all.h"

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

}  // namespace

int main(int argc, char** argv) {
  const bool sync = argc == 3 && std::strcmp(argv[2], "sync") == 0;
  if (argc != 2 && !sync) {
    std::fprintf(stderr, "usage: %s FILE [sync]\n", argv[0]);
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
  for (;;) {
    const ssize_t n = read(fd, buffer.get(), kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("read");
      return 1;
    }
    if (n == 0) break;
    if (!WriteAll(1, buffer.get(), static_cast<std::size_t>(n))) {
      std::perror("write");
      return 1;
    }
  }
  if (sync && FlushAll(1) != 0) {
    std::perror("fdatasync");
    return 1;
  }
  if (close(fd) != 0 || close(1) != 0) {
    std::perror("close");
    return 1;
  }
  return 0;
}
