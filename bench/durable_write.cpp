// Writes SIZE bytes from memory to standard output in writes of 1 MiB, then flushes them to the
// disk (fdatasync): the least any program pays to put that many bytes on the disk, the floor
// for zeb's output (whose size it is given). With "early", the write-back of each MiB is started
// (sync_file_range) as soon as it is written, as zeb starts it, so that the flush finds less to
// wait for.
// Usage: zeb_durable_write SIZE [early]
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/write_all.h"

namespace {

constexpr long long kBlock = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  const bool early = argc == 3 && std::strcmp(argv[2], "early") == 0;
  char* end = nullptr;
  const long long size = argc >= 2 ? std::strtoll(argv[1], &end, 10) : -1;
  if ((argc != 2 && !early) || size < 0 || end == argv[1] || *end != '\0') {
    std::fprintf(stderr, "usage: %s SIZE [early]\n", argv[0]);
    return 2;
  }
  const std::vector<unsigned char> block(kBlock, 'x');
  for (long long done = 0; done < size;) {
    const long long n = size - done < kBlock ? size - done : kBlock;
    if (!WriteAll(1, block.data(), static_cast<std::size_t>(n))) {
      std::perror("write");
      return 1;
    }
    if (early && sync_file_range(1, done, n, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINTR) {
      std::perror("sync_file_range");
      return 1;
    }
    done += n;
  }
  if (FlushAll(1) != 0 || close(1) != 0) {
    std::perror("fdatasync");
    return 1;
  }
  return 0;
}
