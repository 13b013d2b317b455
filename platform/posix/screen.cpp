// The screen's changes as ECMA-48 sequences, one write a batch, and the texts of a redirected
// standard output. Either ends for good at a write that fails: the display is lost, the run goes
// on. Both wait for room when the other end is slow, through the one wait.
#include <unistd.h>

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

}  // namespace

namespace posix {

int WriteAllWaiting(int fd, std::string_view data, int& wait_error) {
  while (!data.empty()) {
    const sys::Transfer t = sys::WriteAll(fd, data.data(), data.size());
    data.remove_prefix(t.bytes);
    switch (t.status) {
      case sys::Status::kDone:
        return 0;
      case sys::Status::kWouldBlock: {
        const Seen seen = WaitFor(-1, fd);
        if (seen.error != 0) {
          wait_error = seen.error;
          return 0;
        }
        if (sys::PendingSignal() != 0) return EINTR;
        break;
      }
      case sys::Status::kInterrupted:
        return EINTR;
      case sys::Status::kEnd:
      case sys::Status::kFailed:
        return t.error != 0 ? t.error : EIO;
    }
  }
  return 0;
}

}  // namespace posix

namespace sys {

int Show(const ScreenOps& ops) {
  Terminal& t = posix::TheTerminal();
  if (t.screen_fd < 0 || t.lost || t.screen_ended) return 0;
  // Stopped, and ended or continued while the shell has the terminal: its screen is the shell's.
  if ((t.handed_over || posix::ContinuePending()) && !posix::InForeground()) {
    t.screen_ended = true;
    return 0;
  }
  t.rendered.clear();
  AppendEcma48(ops, t.rendered);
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
  int wait_error = 0;
  const int err = posix::WriteAllWaiting(t.screen_fd, t.rendered, wait_error);
  if (wait_error != 0) return wait_error;
  if (err == EINTR) return err;
  if (err != 0) {
    EndScreen(t, err);
    return 0;
  }
  if (shows) posix::CrashKnowsCursorHidden(false);
  return 0;
}

int WriteStream(std::string_view text) {
  Terminal& t = posix::TheTerminal();
  if (!TextWorks()) return 0;
  int wait_error = 0;
  const int err = posix::WriteAllWaiting(STDOUT_FILENO, text, wait_error);
  if (wait_error != 0) return wait_error;
  if (err == EINTR) return err;
  if (err != 0) {
    if (t.stdout_is_terminal && posix::IsLost(err)) {
      posix::LoseTerminal(t);
    } else {
      t.stream_ended = true;
    }
  }
  return 0;
}

bool TextWorks() {
  const Terminal& t = posix::TheTerminal();
  if (TextOnTerminal(t)) return !t.lost && !t.screen_ended;
  if (t.stdout_is_terminal && t.lost) return false;
  return !t.stream_ended;
}

}  // namespace sys

}  // namespace zeb::platform
