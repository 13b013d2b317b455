// Loaded into zeb with LD_PRELOAD by the tests, to make its system calls on files fail or
// misbehave, or to act as another program racing it would. ZEB_FAULT="CALL MODE N" with CALL
// read (pread counts as a read), write (writev counts as a write), close, sync (fdatasync and
// fsync) or writeback (sync_file_range), acting on descriptors from 3 on (the files, not the
// console nor zeb's own pipes nor the O_PATH descriptors of the walk to a name), open, acting on
// opens that do not follow links and are no O_PATH look (the input's, then those of the output's
// name), access (the checks of a name's rights), unlink or poll (every wait):
//   fail:ERRNO  the Nth call fails with ERRNO (a number)
//   fail2:ERRNO the Nth call and the one after it fail with ERRNO
//   failkey:ERRNO the Nth call and the one after it fail with ERRNO, and a key is typed at the
//               first of them: the byte "k" written to the FIFO ZEB_FAULT_KEYS (zeb's standard
//               input)
//   zero        the Nth call returns 0 (a write that takes nothing)
//   eintr       every other call from the Nth on fails with EINTR
//   short       every call from the Nth on moves at most 1000 bytes
//   cut:ERRNO   the Nth call moves at most 1000 bytes, every later one fails with ERRNO
//   end         the Nth call moves at most 1000 bytes, every later one returns 0 (a file that
//               ends early)
//   slow        (close) from the Nth close of a descriptor open for reading only on, each
//               waits 300 ms first
//   plant       (unlink) right after the Nth unlink, (open) right before the Nth open, a
//               symbolic link to ZEB_FAULT_PLANT is made at that name (a FIFO when
//               ZEB_FAULT_PLANT_KIND is "fifo"), as another user racing the program would
//   swap        (unlink, open) right after the Nth unlink or before the Nth open, the name's
//               folder is moved aside (to its name with ".moved" added) and a symbolic link to
//               the folder ZEB_FAULT_PLANT is put in its place
//   remove      (open, access) right before the Nth call, the name is removed, as another
//               program removing it at that moment would
//   overflow    (read) the first call from the Nth on made by a thread other than the main
//               one, once the file ZEB_FAULT_PLANT exists (at once when that is not set),
//               overflows that thread's stack, as a fault of the program's own would
//   lane:ERRNO  from the Nth call on, every call made by another thread than the one that made
//               the first fails with ERRNO: a fault on the threads of their own (the lanes) that
//               a large file is converted on, and not on the thread that converts a small one
//   grow        (open) right before the Nth open, ZEB_FAULT_GROW bytes (a number) are added
//               at the end of the file ZEB_FAULT_PLANT, as a program still writing it would
// The shim stands in for each call under each of its symbols (open and open64, pread and
// pread64), so it is built with the C library's own names and types, not those that
// _FILE_OFFSET_BITS=64 puts in their place.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Fault {
  char call[16] = {};
  char mode[32] = {};
  long n = 0;
  int err = 0;
  int cut_err = 0;
  int lane_err = 0;
  bool twice = false;
  bool key = false;
  bool active = false;
};

const Fault& Config() {
  static const Fault fault = [] {
    Fault f;
    const char* setting = std::getenv("ZEB_FAULT");
    if (setting != nullptr && std::sscanf(setting, "%15s %31s %ld", f.call, f.mode, &f.n) == 3) {
      f.active = true;
      if (std::strncmp(f.mode, "fail:", 5) == 0) f.err = std::atoi(f.mode + 5);
      if (std::strncmp(f.mode, "fail2:", 6) == 0) {
        f.err = std::atoi(f.mode + 6);
        f.twice = true;
      }
      if (std::strncmp(f.mode, "cut:", 4) == 0) f.cut_err = std::atoi(f.mode + 4);
      if (std::strncmp(f.mode, "lane:", 5) == 0) f.lane_err = std::atoi(f.mode + 5);
      if (std::strncmp(f.mode, "failkey:", 8) == 0) {
        f.err = std::atoi(f.mode + 8);
        f.twice = true;
        f.key = true;
      }
    }
    return f;
  }();
  return fault;
}

enum class Action { kNone, kFail, kZero, kShort, kSlow, kPlant, kRemove, kSwap, kGrow, kOverflow };

std::atomic<long> g_calls[9];
std::atomic<pid_t> g_first_caller{0};  // the thread that made the first call counted

// True for an anonymous pipe, which zeb makes for itself (to wake its own threads): never one of
// the files the faults are for.
bool IsOwnPipe(int fd) {
  char link[64], path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(path, link, sizeof link - 1);
  return n > 5 && std::strncmp(link, "pipe:", 5) == 0;
}

// True for an O_PATH descriptor, one of the walk's looks on the way to a name: no file's.
bool IsPathOnly(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_PATH) != 0;
}

void TypeKey();

// The descriptor given for a call on a name (open, unlink), which acts on no descriptor.
constexpr int kOnAName = -2;

Action Decide(int index, const char* call, int fd, int& err) {
  const Fault& f = Config();
  if (!f.active || std::strcmp(f.call, call) != 0) return Action::kNone;
  if (fd != kOnAName && (fd < 3 || IsOwnPipe(fd) || IsPathOnly(fd))) return Action::kNone;
  const long k = ++g_calls[index];
  if (k == 1) g_first_caller = gettid();
  if (f.lane_err != 0 && k >= f.n && gettid() != g_first_caller) {
    err = f.lane_err;
    return Action::kFail;
  }
  const bool cut = f.cut_err != 0 || std::strcmp(f.mode, "end") == 0;
  if (cut && k == f.n) return Action::kShort;
  if (cut && k > f.n) {
    err = f.cut_err;
    return f.cut_err != 0 ? Action::kFail : Action::kZero;
  }
  if (std::strcmp(f.mode, "slow") == 0 && k >= f.n) return Action::kSlow;
  if (std::strcmp(f.mode, "plant") == 0 && k == f.n) return Action::kPlant;
  if (std::strcmp(f.mode, "remove") == 0 && k == f.n) return Action::kRemove;
  if (std::strcmp(f.mode, "swap") == 0 && k == f.n) return Action::kSwap;
  if (std::strcmp(f.mode, "grow") == 0 && k == f.n) return Action::kGrow;
  if (std::strcmp(f.mode, "overflow") == 0 && k >= f.n && gettid() != getpid()) {
    const char* trigger = std::getenv("ZEB_FAULT_PLANT");
    struct stat st {};
    if (trigger == nullptr || stat(trigger, &st) == 0) return Action::kOverflow;
  }
  if (f.err != 0 && (k == f.n || (f.twice && k == f.n + 1))) {
    err = f.err;
    if (f.key && k == f.n) TypeKey();
    return Action::kFail;
  }
  if (std::strcmp(f.mode, "zero") == 0 && k == f.n) return Action::kZero;
  if (std::strcmp(f.mode, "eintr") == 0 && k >= f.n && k % 2 == 0) {
    err = EINTR;
    return Action::kFail;
  }
  if (std::strcmp(f.mode, "short") == 0 && k >= f.n) return Action::kShort;
  return Action::kNone;
}

// Calls itself, a page of stack a call, until the thread's stack is used up and the page below it
// faults. The sum after the call keeps each frame alive.
__attribute__((noinline)) long Overflow(volatile char* above, long depth) {
  volatile char frame[4096];
  frame[0] = above[0];
  if (depth == -1) return frame[0];  // never: the depth only grows
  return Overflow(frame, depth + 1) + frame[0];
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Types a key: one byte into the FIFO that is zeb's standard input, by the system's own calls,
// which no fault counts.
void TypeKey() {
  const char* keys = std::getenv("ZEB_FAULT_KEYS");
  if (keys == nullptr) return;
  static const auto real_open = Next<int (*)(const char*, int, ...)>("open");
  static const auto real_write = Next<ssize_t (*)(int, const void*, size_t)>("write");
  static const auto real_close = Next<int (*)(int)>("close");
  const int fd = real_open(keys, O_WRONLY | O_NONBLOCK);
  if (fd < 0) return;
  (void)!real_write(fd, "k", 1);  // a failure shows in the test's checks
  real_close(fd);
}

}  // namespace

// Calls `real`, or fails, returns 0 or moves fewer bytes as the fault says.
template <typename Buffer, typename Real>
ssize_t Transfer(int index, const char* call, Real real, int fd, Buffer buffer, size_t size) {
  int err = 0;
  switch (Decide(index, call, fd, err)) {
    case Action::kFail:
      errno = err;
      return -1;
    case Action::kZero:
      return 0;
    case Action::kShort:
      return real(fd, buffer, size < 1000 ? size : 1000);
    case Action::kOverflow: {
      volatile char start = 0;
      return Overflow(&start, 0);
    }
    case Action::kNone:
    case Action::kSlow:
    case Action::kPlant:
    case Action::kRemove:
    case Action::kSwap:
    case Action::kGrow:
      break;
  }
  return real(fd, buffer, size);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  static const auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
  return Transfer(0, "read", real, fd, buffer, size);
}

// A read at an offset; a short one moves at most 1000 bytes from the offset asked for.
template <typename Offset>
ssize_t ReadAt(ssize_t (*real)(int, void*, size_t, Offset), int fd, void* buffer, size_t size,
               Offset offset) {
  return Transfer(
      0, "read",
      [real, offset](int descriptor, void* to, size_t count) {
        return real(descriptor, to, count, offset);
      },
      fd, buffer, size);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  static const auto real = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return ReadAt(real, fd, buffer, size, offset);
}

// The one zeb calls, with 64-bit offsets on 32-bit processors too.
extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
  static const auto real = Next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  return ReadAt(real, fd, buffer, size, offset);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  return Transfer(1, "write", real, fd, buffer, size);
}

// A short one moves at most 1000 bytes of the first piece.
extern "C" ssize_t writev(int fd, const iovec* pieces, int count) {
  static const auto real = Next<ssize_t (*)(int, const iovec*, int)>("writev");
  int err = 0;
  switch (Decide(1, "write", fd, err)) {
    case Action::kFail:
      errno = err;
      return -1;
    case Action::kZero:
      return 0;
    case Action::kShort: {
      iovec first = pieces[0];
      if (first.iov_len > 1000) first.iov_len = 1000;
      return real(fd, &first, 1);
    }
    case Action::kNone:
    case Action::kSlow:
    case Action::kPlant:
    case Action::kRemove:
    case Action::kSwap:
    case Action::kGrow:
    case Action::kOverflow:
      break;
  }
  return real(fd, pieces, count);
}

extern "C" int close(int fd) {
  static const auto real = Next<int (*)(int)>("close");
  int err = 0;
  const int flags = fcntl(fd, F_GETFL);
  // Only descriptors open for reading only count for "slow".
  const bool read_only = flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
  const bool slow_kind = std::strcmp(Config().mode, "slow") == 0;
  const Action action = slow_kind && !read_only ? Action::kNone : Decide(2, "close", fd, err);
  if (action == Action::kSlow) usleep(300000);
  const int result = real(fd);
  if (action == Action::kFail) {
    errno = err;
    return -1;  // closed all the same, as Linux does when close reports an error
  }
  return result;
}

// What ZEB_FAULT_PLANT_KIND says (a symbolic link to ZEB_FAULT_PLANT when it is not set, "fifo"
// a FIFO) at `path` in the folder `dir`; a failure shows in the test's checks.
void Plant(int dir, const char* path) {
  const char* kind = std::getenv("ZEB_FAULT_PLANT_KIND");
  if (kind != nullptr && std::strcmp(kind, "fifo") == 0) {
    (void)!mkfifoat(dir, path, 0666);
    return;
  }
  const char* target = std::getenv("ZEB_FAULT_PLANT");
  if (target != nullptr) (void)!symlinkat(target, dir, path);
}

// Moves the folder of `path` (in the folder `dir`) aside and puts a symbolic link to the folder
// ZEB_FAULT_PLANT in its place; a failure shows in the test's checks.
void Swap(int dir, const char* path) {
  char folder[4096];
  const char* slash = std::strrchr(path, '/');
  if (dir != AT_FDCWD) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    const ssize_t n = readlink(link, folder, sizeof folder - 8);
    if (n <= 0) return;
    folder[n] = '\0';
  } else if (slash != nullptr) {
    std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - path), path);
  } else {
    return;
  }
  const char* target = std::getenv("ZEB_FAULT_PLANT");
  if (target == nullptr) return;
  char moved[4104];
  std::snprintf(moved, sizeof moved, "%s.moved", folder);
  if (rename(folder, moved) == 0) (void)!symlink(target, folder);
}

// Adds ZEB_FAULT_GROW bytes of records at the end of the file ZEB_FAULT_PLANT, by the system's
// own calls, which no fault counts; a failure shows in the test's checks.
void Grow() {
  const char* target = std::getenv("ZEB_FAULT_PLANT");
  const char* count = std::getenv("ZEB_FAULT_GROW");
  if (target == nullptr || count == nullptr) return;
  static const auto real_open = Next<int (*)(const char*, int, ...)>("open");
  static const auto real_write = Next<ssize_t (*)(int, const void*, size_t)>("write");
  static const auto real_close = Next<int (*)(int)>("close");
  const int fd = real_open(target, O_WRONLY | O_APPEND);
  if (fd < 0) return;
  static const char kRecord[] = "grown\tafter\tthe\tstart\r";
  for (long left = std::atol(count); left > 0;) {
    const size_t n = left < static_cast<long>(sizeof kRecord - 1) ? static_cast<size_t>(left)
                                                                  : sizeof kRecord - 1;
    const ssize_t done = real_write(fd, kRecord, n);
    if (done <= 0) break;
    left -= done;
  }
  real_close(fd);
}

// open, open64, openat and openat64 are one call on this system; every name is taken over.
int OpenWithFault(const char* real_name, int dir, const char* path, int flags, mode_t mode) {
  using Open = int (*)(const char*, int, ...);
  using OpenAt = int (*)(int, const char*, int, ...);
  static const auto real_open = Next<Open>("open");
  static const auto real_open64 = Next<Open>("open64");
  static const auto real_openat = Next<OpenAt>("openat");
  static const auto real_openat64 = Next<OpenAt>("openat64");
  int err = 0;
  // Opens that follow links are the console's, and O_PATH ones the walk's looks on the way to
  // a name: left alone. The others are the input's and the output's.
  if ((flags & O_NOFOLLOW) != 0 && (flags & O_PATH) == 0) {
    switch (Decide(3, "open", kOnAName, err)) {
      case Action::kFail:
        errno = err;
        return -1;
      case Action::kPlant:
        Plant(dir, path);
        break;
      case Action::kRemove: {
        static const auto real_unlinkat = Next<int (*)(int, const char*, int)>("unlinkat");
        (void)!real_unlinkat(dir, path, 0);  // a failure shows in the test's checks
        break;
      }
      case Action::kSwap:
        Swap(dir, path);
        break;
      case Action::kGrow:
        Grow();
        break;
      default:
        break;
    }
  }
  if (std::strcmp(real_name, "open") == 0) return real_open(path, flags, mode);
  if (std::strcmp(real_name, "open64") == 0) return real_open64(path, flags, mode);
  if (std::strcmp(real_name, "openat") == 0) return real_openat(dir, path, flags, mode);
  return real_openat64(dir, path, flags, mode);
}

mode_t ModeArgument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
}

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenWithFault("open", AT_FDCWD, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenWithFault("open64", AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenWithFault("openat", dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenWithFault("openat64", dir, path, flags, mode);
}

// The checked forms the compiler calls when the flags are not known at compile time and no mode
// is given (_FORTIFY_SOURCE).
extern "C" int __open_2(const char* path, int flags) {
  return OpenWithFault("open", AT_FDCWD, path, flags, 0);
}

extern "C" int __open64_2(const char* path, int flags) {
  return OpenWithFault("open64", AT_FDCWD, path, flags, 0);
}

extern "C" int __openat_2(int dir, const char* path, int flags) {
  return OpenWithFault("openat", dir, path, flags, 0);
}

extern "C" int __openat64_2(int dir, const char* path, int flags) {
  return OpenWithFault("openat64", dir, path, flags, 0);
}

int UnlinkWithFault(int dir, const char* path, int result) {
  int err = 0;
  if (result != 0) return result;
  switch (Decide(4, "unlink", kOnAName, err)) {
    case Action::kPlant:
      Plant(dir, path);
      break;
    case Action::kSwap:
      Swap(dir, path);
      break;
    default:
      break;
  }
  return result;
}

extern "C" int faccessat(int dir, const char* path, int mode, int flags) {
  static const auto real = Next<int (*)(int, const char*, int, int)>("faccessat");
  static const auto real_unlinkat = Next<int (*)(int, const char*, int)>("unlinkat");
  int err = 0;
  if (Decide(6, "access", kOnAName, err) == Action::kRemove) {
    (void)!real_unlinkat(dir, path, 0);  // a failure shows in the test's checks
  }
  return real(dir, path, mode, flags);
}

int SyncWithFault(int fd, int (*real)(int)) {
  int err = 0;
  if (Decide(5, "sync", fd, err) == Action::kFail) {
    errno = err;
    return -1;
  }
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = Next<int (*)(int)>("fdatasync");
  return SyncWithFault(fd, real);
}

extern "C" int fsync(int fd) {
  static const auto real = Next<int (*)(int)>("fsync");
  return SyncWithFault(fd, real);
}

extern "C" int sync_file_range(int fd, off64_t offset, off64_t size, unsigned int flags) {
  static const auto real = Next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  int err = 0;
  if (Decide(7, "writeback", fd, err) == Action::kFail) {
    errno = err;
    return -1;
  }
  return real(fd, offset, size, flags);
}

// Every wait of zeb's is a poll; the faults count them all.
extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  static const auto real = Next<int (*)(pollfd*, nfds_t, int)>("poll");
  int err = 0;
  if (Decide(8, "poll", kOnAName, err) == Action::kFail) {
    errno = err;
    return -1;
  }
  return real(fds, count, timeout);
}

extern "C" int unlink(const char* path) {
  static const auto real = Next<int (*)(const char*)>("unlink");
  return UnlinkWithFault(AT_FDCWD, path, real(path));
}

extern "C" int unlinkat(int dir, const char* path, int flags) {
  static const auto real = Next<int (*)(int, const char*, int)>("unlinkat");
  return UnlinkWithFault(dir, path, real(dir, path, flags));
}
