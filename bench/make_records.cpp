// Writes SIZE bytes to FILE. KIND "records" (the default): typical records, 3 to 9 fields of 2
// to 14 characters separated by TABs, each record ending in CR; "cr": CRs only, the largest
// output; "halfcr": every other byte a CR; "plain": the same records with a comma for each TAB
// and an LF for each CR, so nothing is replaced.
// Usage: zeb_make_records FILE SIZE [records|cr|halfcr|plain]
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/write_all.h"

namespace {

std::uint64_t g_state = 0x9E3779B97F4A7C15ull;

std::uint64_t Next() {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 7;
  g_state ^= g_state << 17;
  return g_state;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc == 4 ? argv[3] : "records";
  if ((argc != 3 && argc != 4) ||
      (kind != "records" && kind != "cr" && kind != "halfcr" && kind != "plain")) {
    std::fprintf(stderr, "usage: %s FILE SIZE [records|cr|halfcr|plain]\n", argv[0]);
    return 2;
  }
  const char field_end = kind == "plain" ? ',' : '\t';
  const char record_end = kind == "plain" ? '\n' : '\r';
  const std::uint64_t size = std::strtoull(argv[2], nullptr, 10);
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .,-";
  std::string block;
  std::uint64_t written = 0;
  while (written < size) {
    block.clear();
    if (kind == "cr") block.assign(1u << 20, '\r');
    while (kind == "halfcr" && block.size() < (1u << 20)) block += "a\r";
    while (block.size() < (1u << 20)) {
      const int fields = 3 + static_cast<int>(Next() % 7);
      for (int f = 0; f < fields; ++f) {
        if (f > 0) block += field_end;
        const int length = 2 + static_cast<int>(Next() % 13);
        for (int i = 0; i < length; ++i) block += kChars[Next() % (sizeof kChars - 1)];
      }
      block += record_end;
    }
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
    if (!WriteAll(fd, block.data(), take)) {
      std::perror("write");
      return 1;
    }
    written += take;
  }
  if (close(fd) != 0) {
    std::perror("close");
    return 1;
  }
  return 0;
}
