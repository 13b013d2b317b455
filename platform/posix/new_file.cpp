// The new file of an output of zeb-batch on POSIX (platform/posix/new_file.h).
#include "platform/posix/new_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/posix/internal.h"

namespace zeb::platform::posix {

namespace {

// The run's own part of the names of new files: random, taken once.
std::uint64_t RunPrefix() {
  static const std::uint64_t prefix = [] {
    std::uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
      // Any value will do: the create is exclusive, and another name is tried after a clash.
      random =
          static_cast<std::uint64_t>(getpid()) << 32 ^ static_cast<std::uint64_t>(time(nullptr));
    }
    return random;
  }();
  return prefix;
}

// True when the error of an O_TMPFILE open says that the file system (or the system) makes no
// unnamed files: a named one is made instead.
bool MakesNoUnnamedFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOTSUP;
}

// True when an unnamed file can be given a name later: through AT_EMPTY_PATH (which may ask for
// a privilege) or else through /proc/self/fd. Looked at once.
bool CanNameUnnamedFiles() {
  static const bool can = access("/proc/self/fd", X_OK) == 0 || geteuid() == 0;
  return can;
}

// Gives the unnamed file open on `fd` the name `name` in the folder `at`; 0, or the error number
// (EEXIST: the name is taken).
int NameUnnamedFile(int fd, int at, const std::string& name) {
  if (Retry([&] { return linkat(fd, "", at, name.c_str(), AT_EMPTY_PATH); }) == 0) return 0;
  // Without the privilege that AT_EMPTY_PATH may ask for: ENOENT.
  if (errno != ENOENT && errno != EPERM) return errno;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (Retry([&] { return linkat(AT_FDCWD, path.c_str(), at, name.c_str(), AT_SYMLINK_FOLLOW); }) ==
      0) {
    return 0;
  }
  return errno;
}

}  // namespace

std::string TemporaryName(std::string_view base) {
  static std::atomic<std::uint64_t> counter{0};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = ".";
  name.append(base.substr(0, 200));
  name += '.';
  std::uint64_t random = RunPrefix();
  for (int i = 0; i < 12; ++i, random >>= 4) name += kDigits[random & 15];
  name += '-';
  name += std::to_string(++counter);
  name += ".part";
  return name;
}

int CreateNewFile(int at, std::string_view base, bool& unnamed, std::string& temporary,
                  int& error) {
  // For its owner only until its group is known; nothing else can open an unnamed file.
  constexpr mode_t kOwner = S_IRUSR | S_IWUSR;
  unnamed = false;
  if (CanNameUnnamedFiles()) {
    const int fd = Retry([&] { return openat(at, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kOwner); });
    if (fd >= 0) {
      unnamed = true;
      return fd;
    }
    if (!MakesNoUnnamedFiles(errno)) {
      error = errno;
      return -1;
    }
  }
  for (int attempt = 0;; ++attempt) {
    std::string name = TemporaryName(base);
    const int fd = Retry([&] {
      return openat(at, name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, kOwner);
    });
    if (fd >= 0) {
      temporary = std::move(name);
      return fd;
    }
    // A clash with a name that is there already: another one, a few times.
    if (errno != EEXIST || attempt == 16) {
      error = errno;
      return -1;
    }
  }
}

int NameNewFile(int fd, int at, const std::string& base, bool replaces, std::string& temporary,
                bool& named_output) {
  named_output = false;
  if (!replaces) {
    const int err = NameUnnamedFile(fd, at, base);
    if (err == 0) named_output = true;
    // Taken: the caller looks at what is there before it asks again with `replaces`.
    return err;
  }
  for (int attempt = 0;; ++attempt) {
    std::string name = TemporaryName(base);
    const int err = NameUnnamedFile(fd, at, name);
    if (err == 0) {
      temporary = std::move(name);
      return 0;
    }
    if (err != EEXIST || attempt == 16) return err;
  }
}

}  // namespace zeb::platform::posix
