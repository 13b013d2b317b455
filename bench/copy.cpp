// Copies FILE to standard output with plain reads and writes of 1 MiB: what any converter that
// reads and writes in user space pays at the least, the floor zeb is measured against.
// Usage: zeb_copy FILE
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>

#include "bench/write_all.h"

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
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
  if (close(fd) != 0 || close(1) != 0) {
    std::perror("close");
    return 1;
  }
  return 0;
}
