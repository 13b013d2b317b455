// Loaded into zeb with LD_PRELOAD by the tests, to make its system calls on files fail or
// misbehave. ZEB_FAULT="CALL MODE N" with CALL read, write or close, acting on descriptors from
// 3 on (the files, not the console):
//   fail:ERRNO  the Nth call fails with ERRNO (a number)
//   zero        the Nth call returns 0 (a write that takes nothing)
//   eintr       every other call from the Nth on fails with EINTR
//   short       every call from the Nth on moves at most 1000 bytes
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Fault {
  char call[16] = {};
  char mode[32] = {};
  long n = 0;
  int err = 0;
  bool active = false;
};

const Fault& Config() {
  static const Fault fault = [] {
    Fault f;
    const char* setting = std::getenv("ZEB_FAULT");
    if (setting != nullptr && std::sscanf(setting, "%15s %31s %ld", f.call, f.mode, &f.n) == 3) {
      f.active = true;
      if (std::strncmp(f.mode, "fail:", 5) == 0) f.err = std::atoi(f.mode + 5);
    }
    return f;
  }();
  return fault;
}

enum class Action { kNone, kFail, kZero, kShort };

std::atomic<long> g_calls[3];

Action Decide(int index, const char* call, int fd, int& err) {
  const Fault& f = Config();
  if (!f.active || fd < 3 || std::strcmp(f.call, call) != 0) return Action::kNone;
  const long k = ++g_calls[index];
  if (f.err != 0 && k == f.n) {
    err = f.err;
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

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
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
    case Action::kNone:
      break;
  }
  return real(fd, buffer, size);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  static const auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
  return Transfer(0, "read", real, fd, buffer, size);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  return Transfer(1, "write", real, fd, buffer, size);
}

extern "C" int close(int fd) {
  static const auto real = Next<int (*)(int)>("close");
  int err = 0;
  const Action action = Decide(2, "close", fd, err);
  const int result = real(fd);
  if (action == Action::kFail) {
    errno = err;
    return -1;  // closed all the same, as Linux does when close reports an error
  }
  return result;
}
