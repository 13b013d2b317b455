// The program's one wait: a poll over the keyboard, room on an output or on a display that holds
// something back, and the wake-up pipe, which signal handlers and the lanes write to. This file alone reads the pipe, and keeps what
// it read for the waiter it is meant for.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/internal.h"
#include "platform/system.h"

namespace zeb::platform {

namespace {

// The self-pipe: reading end, writing end; both non-blocking.
int g_wake[2] = {-1, -1};
// A wake-up read from the pipe and not yet taken by TakeWakeUp(); of those, one from a signal
// handler, not yet taken by either. Main thread only.
bool g_woken = false;
bool g_signalled = false;

// The byte a handler writes, and the one of Wake().
constexpr char kSignalByte = 1;
constexpr char kWakeByte = 0;

// Empties the pipe: every byte in it stands for the same news, that something may have changed.
// True when a handler wrote one of them.
bool DrainWake() {
  char buffer[64];
  bool signalled = false;
  // EAGAIN: empty. The pipe is the program's own, so nothing else can go wrong with it.
  for (;;) {
    const sys::Transfer t = sys::ReadSome(g_wake[0], buffer, sizeof buffer);
    if (t.status == sys::Status::kInterrupted) continue;
    if (t.status != sys::Status::kDone) return signalled;
    signalled = signalled || std::find(buffer, buffer + t.bytes, kSignalByte) != buffer + t.bytes;
  }
}

// The milliseconds from now to `deadline` for poll: -1 for no deadline, 0 once it has passed.
int PollTimeout(posix::Clock::time_point deadline) {
  using posix::Clock;
  if (deadline == Clock::time_point::max()) return -1;
  const Clock::time_point now = Clock::now();
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

}  // namespace

namespace posix {

int MakeWakePipe() {
  if (g_wake[0] >= 0) return 0;
  return pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) == 0 ? 0 : errno;
}

void WakeFromHandler() {
  if (g_wake[1] < 0) return;
  const int saved = errno;
  const char byte = kSignalByte;
  // A full pipe already holds a wake-up.
  (void)!write(g_wake[1], &byte, 1);
  errno = saved;
}

Seen WaitFor(int input_fd, int room_fd, Clock::time_point deadline, int display_fd) {
  pollfd fds[4] = {{g_wake[0], POLLIN, 0},
                   {input_fd, POLLIN, 0},
                   {room_fd, POLLOUT, 0},
                   {display_fd, POLLOUT, 0}};
  Seen seen;
  for (;;) {
    const int r = poll(fds, 4, PollTimeout(deadline));
    if (r >= 0) break;
    // EINTR: a handler ran, and its wake-up is in the pipe for the next poll. EAGAIN: the
    // kernel had no room for the wait for now.
    if (errno != EINTR && errno != EAGAIN) {
      seen.error = errno;
      return seen;
    }
  }
  if (fds[0].revents != 0) {
    seen.signalled = DrainWake();
    g_woken = true;
    g_signalled = g_signalled || seen.signalled;
    seen.woken = true;
  }
  seen.input = fds[1].revents;
  seen.room = fds[2].revents;
  seen.display = fds[3].revents;
  return seen;
}

int WakeUpFd() {
  return g_wake[0];
}

bool TakeWakeUp() {
  g_signalled = false;
  return std::exchange(g_woken, false);
}

bool TakeSignalWakeUp() {
  return std::exchange(g_signalled, false);
}

bool InputBefore(int fd, Clock::time_point deadline, int& error) {
  for (;;) {
    const Seen seen = WaitFor(fd, -1, deadline);
    if (seen.error != 0) {
      error = seen.error;
      return false;
    }
    if (seen.input != 0) return true;
    if (!seen.woken || Clock::now() >= deadline) return false;
  }
}

}  // namespace posix

namespace sys {

Wait Await(Handle room) {
  // A wake-up that another wait took in is this one's: the caller looks again at once.
  if (posix::TakeWakeUp()) return {Woken::kOther, 0};
  const posix::Terminal& t = posix::TheTerminal();
  const int key_fd = t.keys == posix::KeySource::kNone ? -1 : STDIN_FILENO;
  // A display that holds something back: its room lets that out (the caller's next send).
  const posix::Seen seen = posix::WaitFor(key_fd, room == kNoHandle ? -1 : static_cast<int>(room),
                                          posix::Clock::time_point::max(), posix::HeldDisplay());
  if (seen.error != 0) return {Woken::kOther, seen.error};
  if (seen.woken) (void)posix::TakeWakeUp();
  if (seen.input != 0) return {Woken::kKey, 0};
  if (seen.room != 0) return {Woken::kRoom, 0};
  return {Woken::kOther, 0};
}

void Wake() {
  if (g_wake[1] < 0) return;
  const char byte = kWakeByte;
  // A full pipe already holds a wake-up; nothing else can fail on the program's own pipe.
  (void)WriteAll(g_wake[1], &byte, 1);
}

}  // namespace sys

}  // namespace zeb::platform
