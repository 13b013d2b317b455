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
// A wake-up read from the pipe and not yet taken by TakeWakeUp(). Main thread only.
bool g_woken = false;

// Empties the pipe: every byte in it stands for the same news, that something may have changed.
void DrainWake() {
  char buffer[64];
  // EAGAIN: empty. The pipe is the program's own, so nothing else can go wrong with it.
  while (sys::ReadSome(g_wake[0], buffer, sizeof buffer).status == sys::Status::kDone) {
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
  const char byte = 1;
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
    DrainWake();
    g_woken = true;
    seen.woken = true;
  }
  seen.input = fds[1].revents;
  seen.room = fds[2].revents;
  seen.display = fds[3].revents;
  return seen;
}

bool TakeWakeUp() {
  return std::exchange(g_woken, false);
}

bool InputBefore(int fd, Clock::time_point deadline, int& error) {
  for (;;) {
    const Seen seen = WaitFor(fd, -1, deadline);
    if (seen.error != 0) {
      error = seen.error;
      return false;
    }
    if (seen.input != 0) return true;
    if (!seen.woken || sys::PendingSignal() != 0 || Clock::now() >= deadline) return false;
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
  const char byte = 0;
  // A full pipe already holds a wake-up; nothing else can fail on the program's own pipe.
  (void)WriteAll(g_wake[1], &byte, 1);
}

}  // namespace sys

}  // namespace zeb::platform
