// The screen's changes as ECMA-48 sequences, one write a batch, and the texts of a redirected
// standard output. Either ends for good at a write that fails: the display is lost, the run goes
// on. A send that may wait does so when the other end is slow, through the one wait, with the
// keyboard watched: a key ends the wait, and what is left goes out with the next batch. One
// that may not (the displays during the conversion) holds back what finds no room, and the
// next send writes it first.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/posix/ecma48.h"
#include "platform/posix/internal.h"
#include "platform/system.h"

namespace zeb::platform {

namespace {

using posix::Terminal;

// Where the texts go: on the terminal, or as plain lines to standard output.
bool TextOnTerminal(const Terminal& t) {
  return t.stdout_is_terminal && t.screen_fd >= 0;
}

// A write to the terminal failed with `err`: a hangup loses the terminal, anything else ends the
// screen.
void EndScreen(Terminal& t, int err) {
  if (posix::IsLost(err)) {
    posix::LoseTerminal(t);
  } else {
    t.screen_ended = true;
    posix::CrashKnowsCursorHidden(false);
  }
}

// A write to the redirected standard output failed with `err`: it ends, or the terminal is lost
// when standard output is the terminal.
void EndStream(Terminal& t, int err) {
  if (t.stdout_is_terminal && posix::IsLost(err)) {
    posix::LoseTerminal(t);
  } else {
    t.stream_ended = true;
  }
}

bool ScreenWorks(const Terminal& t) {
  return t.screen_fd >= 0 && !t.lost && !t.screen_ended;
}

bool StreamWorks(const Terminal& t) {
  return !(t.stdout_is_terminal && t.lost) && !t.stream_ended;
}

// Writes what the screen (`screen`) or the standard output has waiting, as `send` says; a write
// that fails ends it. 0 (also when a key cut the wait short, or there was no room for a send
// that does not wait: the rest waits), EINTR, or the error of the wait.
int SendOut(Terminal& t, bool screen, bool watch_keys, sys::Send send) {
  std::string& out = screen ? t.screen_out : t.stream_out;
  const int fd = screen ? t.screen_fd : t.stream_fd;
  const posix::Sent sent = send == sys::Send::kWait ? posix::WriteAllWaiting(fd, out, watch_keys)
                                                    : posix::WriteWhatGoes(fd, out);
  out.erase(0, sent.bytes);
  if (sent.wait_error != 0) return sent.wait_error;
  if (sent.error == EINTR || sent.key) return sent.error;
  if (sent.error != 0) {
    out.clear();
    screen ? EndScreen(t, sent.error) : EndStream(t, sent.error);
  }
  return 0;
}

}  // namespace

namespace posix {

void SendWhatIsLeft(sys::Send how) {
  Terminal& t = TheTerminal();
  if (t.screen_out.empty() && t.stream_out.empty()) return;
  // A key cut a wait short and nothing came after it: the rest has a while, no more.
  if (!t.room_until) t.room_until = Clock::now() + kRoomAfterKey;
  // A step of the end, within that while: a signal does not cut it short.
  const auto send = [&t, how](bool screen) {
    while (SendOut(t, screen, false, how) == EINTR && Clock::now() < *t.room_until) {
    }
  };
  if (!t.screen_out.empty() && ScreenWorks(t)) send(true);
  if (!t.stream_out.empty() && StreamWorks(t)) send(false);
}

int HeldDisplay() {
  const Terminal& t = TheTerminal();
  if (!t.screen_out.empty() && ScreenWorks(t)) return t.screen_fd;
  if (!t.stream_out.empty() && StreamWorks(t)) return t.stream_fd;
  return -1;
}

sys::Transfer WriteReady(int fd, std::string_view data) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return sys::WriteAll(fd, data.data(), data.size());
  // A socket can block a write that poll found room for (its room is counted in buffers, not
  // bytes); a send of its own that does not wait leaves the shared description as it is.
  if (const auto sent = SendToSocket(fd, data)) return *sent;
  sys::Transfer done;
  while (done.bytes < data.size()) {
    // A look, not a wait: a wake-up it meets is kept for the next wait.
    const Seen seen = WaitFor(-1, fd, Clock::time_point::min());
    if (seen.error != 0) return {done.bytes, sys::Status::kFailed, seen.error};
    if (seen.room == 0) return {done.bytes, sys::Status::kWouldBlock, 0};
    if ((seen.room & POLLNVAL) != 0) return {done.bytes, sys::Status::kFailed, EBADF};
    // A pipe with room takes PIPE_BUF bytes whole without blocking; a hangup or error that poll
    // saw is what the write reports.
    const std::size_t part = std::min<std::size_t>(data.size() - done.bytes, PIPE_BUF);
    const sys::Transfer w = sys::WriteAll(fd, data.data() + done.bytes, part);
    done.bytes += w.bytes;
    if (w.status != sys::Status::kDone) return {done.bytes, w.status, w.error};
  }
  return done;
}

Sent WriteWhatGoes(int fd, std::string_view data) {
  const sys::Transfer w = WriteReady(fd, data);
  Sent sent;
  sent.bytes = w.bytes;
  switch (w.status) {
    case sys::Status::kDone:
    case sys::Status::kWouldBlock:
      break;
    case sys::Status::kInterrupted:
      sent.error = EINTR;
      break;
    case sys::Status::kEnd:
    case sys::Status::kFailed:
      sent.error = w.error != 0 ? w.error : EIO;
      break;
  }
  return sent;
}

Sent WriteAllWaiting(int fd, std::string_view data, bool watch_keys) {
  Terminal& t = TheTerminal();
  Sent sent;
  // What is held back on the same descriptor goes out first: nothing is written into the middle
  // of a sequence.
  std::string* held = fd == t.screen_fd   ? &t.screen_out
                      : fd == t.stream_fd ? &t.stream_out
                                          : nullptr;
  if (held != nullptr && !held->empty() && data.data() != held->data()) {
    const Sent first = WriteAllWaiting(fd, *held, watch_keys);
    held->erase(0, first.bytes);
    // Cut short (a key, a signal, a failure): `data` waits too.
    if (!held->empty()) {
      sent.error = first.error;
      sent.wait_error = first.wait_error;
      sent.key = first.key;
      return sent;
    }
  }
  while (sent.bytes < data.size()) {
    const std::string_view rest = data.substr(sent.bytes);
    const sys::Transfer w = WriteReady(fd, rest);
    sent.bytes += w.bytes;
    switch (w.status) {
      case sys::Status::kDone:
        return sent;
      case sys::Status::kWouldBlock: {
        // A signal whose wake-up an earlier look took in: the caller serves it before any wait.
        if (TakeSignalWakeUp()) {
          sent.error = EINTR;
          return sent;
        }
        // The keyboard is watched until a key is taken; from then on the room has a deadline.
        const bool keys = watch_keys && !t.room_until && t.keys != KeySource::kNone;
        const Seen seen =
            WaitFor(keys ? STDIN_FILENO : -1, fd, t.room_until.value_or(Clock::time_point::max()));
        if (seen.error != 0) {
          sent.wait_error = seen.error;
          return sent;
        }
        if (seen.signalled) {
          (void)TakeSignalWakeUp();
          sent.error = EINTR;
          return sent;
        }
        if (seen.input != 0) {
          sent.key = true;
          return sent;
        }
        if (seen.room == 0 && !seen.woken && t.room_until && Clock::now() >= *t.room_until) {
          sent.error = ETIMEDOUT;
          return sent;
        }
        break;
      }
      case sys::Status::kInterrupted:
        sent.error = EINTR;
        return sent;
      case sys::Status::kEnd:
      case sys::Status::kFailed:
        sent.error = w.error != 0 ? w.error : EIO;
        return sent;
    }
  }
  return sent;
}

int OwnNonBlocking(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || isatty(fd) == 1)) return fd;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return fd;
#ifdef TIOCGPTN
  // A pseudo-terminal's master side: opened anew it would be another one.
  if (unsigned int number = 0; ioctl(fd, TIOCGPTN, &number) == 0) return fd;
#endif
  // A new open of the same terminal or pipe: a description of its own, so that the shell's, which
  // shares `fd`, stays as it was. A file is never opened anew (its position is the shell's too).
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own =
      Retry([&] { return open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
  if (own < 0) return fd;
  struct stat again {};
  const int now_flags = fcntl(fd, F_GETFL);
  // Not the same file, or the same description after all: `fd` as it was.
  if (fstat(own, &again) != 0 || !SameFile(st, again) || now_flags < 0 ||
      (now_flags & O_NONBLOCK) != 0) {
    (void)sys::Close(own);
    return fd;
  }
  return own;
}

}  // namespace posix

namespace sys {

int Show(const ScreenOps& ops, Send send) {
  Terminal& t = posix::TheTerminal();
  if (!ScreenWorks(t)) return 0;
  // Stopped, and ended or continued while the shell has the terminal: its screen is the shell's.
  if ((t.handed_over || posix::ContinuePending()) && !posix::InForeground()) {
    t.screen_ended = true;
    return 0;
  }
  // After what a key left unwritten.
  AppendEcma48(ops, t.screen_out);
  bool hides = false, shows = false;
  for (const ScreenOp& op : ops) {
    // The last of them counts.
    if (op.kind == ScreenOp::Kind::kHideCursor || op.kind == ScreenOp::Kind::kShowCursor) {
      hides = op.kind == ScreenOp::Kind::kHideCursor;
      shows = !hides;
    }
  }
  // Marked before the sequence goes out: a crash meanwhile shows the cursor again.
  if (hides) posix::CrashKnowsCursorHidden(true);
  const int err = SendOut(t, true, true, send);
  if (err == 0 && shows && t.screen_out.empty()) posix::CrashKnowsCursorHidden(false);
  return err;
}

int WriteStream(std::string_view text, Send send) {
  Terminal& t = posix::TheTerminal();
  if (!TextWorks()) return 0;
  t.stream_out += text;
  return SendOut(t, false, true, send);
}

bool DisplayHeld() {
  return posix::HeldDisplay() >= 0;
}

bool TextWorks() {
  const Terminal& t = posix::TheTerminal();
  if (TextOnTerminal(t)) return !t.lost && !t.screen_ended;
  return StreamWorks(t);
}

}  // namespace sys

}  // namespace zeb::platform
