#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zeb::test {

TempDir::TempDir() {
  // In memory where it can be, unless TMPDIR says where (wine, say, sees no file under /dev).
  std::string base = "/tmp";
  if (std::filesystem::is_directory("/dev/shm") && access("/dev/shm", W_OK) == 0) base = "/dev/shm";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') base = tmp;
  std::string pattern = base + "/zeb-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category());
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Folders a test made read-only must be writable again to be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FifoReader::FifoReader(const std::string& path) : path_(path) {
  if (mkfifo(path.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category());
  // Opened here, before the writer can come, so that a writer that does not wait for a reader
  // finds one.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  thread_ = std::thread([this, fd] {
    // Until a writer has come, a read finds the end at once: wait for its first bytes or its
    // close. Then the reads block.
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::vector<char> buffer(1 << 20);
    for (ssize_t n;
         (n = read(fd, buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR);) {
      if (n < 0) continue;
      const auto got = static_cast<std::size_t>(n);
      if (head_.size() < 64)
        head_.append(buffer.data(), std::min<std::size_t>(64 - head_.size(), got));
      tail_.append(buffer.data(), got);
      if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
      received_ += got;
    }
    close(fd);
  });
}

FifoReader::~FifoReader() {
  if (!thread_.joinable()) return;
  // Unblock a reader still waiting for a writer that never came.
  const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) close(fd);
  thread_.join();
}

void FifoReader::Join() {
  thread_.join();
}

}  // namespace zeb::test
