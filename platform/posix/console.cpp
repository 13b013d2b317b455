// Taking the terminal for the run and giving it back: its settings (raw mode), its size, where
// its cursor is at the start, and the hand-over to the shell at a stop from outside. Settings
// are given back while the run has the terminal in its foreground, and from the background at the
// end only while the terminal still has the run's own.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "platform/posix/ecma48.h"
#include "platform/posix/internal.h"
#include "platform/system.h"

namespace zeb::platform {

namespace {

using posix::KeySource;
using posix::Terminal;

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

// At the end, in the background: the terminal is the shell's, and keeps what the shell set. Only
// when it still has the run's own settings (a stop no program can catch left them, and no one
// set it since) are they given back, so that no one is left with raw mode; TCSANOW, as the keys
// typed are the shell's. SIGTTOU is blocked by then (BeginConsoleEnd), so this never stops zeb.
void GiveBackFromTheBackground(const Terminal& t) {
  termios now{};
  if (!t.ending || tcgetattr(STDIN_FILENO, &now) != 0 || !SameSettings(now, t.raw_settings)) return;
  // Nothing is left to do when it fails: the run is ending.
  (void)posix::Retry([&t] { return tcsetattr(STDIN_FILENO, TCSANOW, &t.saved); });
}

// Sets `settings` on the terminal. 0, or the error number of tcsetattr; a terminal that is gone
// is lost, not a failure. TCSAFLUSH: keys typed before the change do not count after it, either
// way. Settings given back (`giving_back`) are given while zeb has the terminal: in the
// background it is the shell's, with the shell's settings, and a change would stop zeb
// (SIGTTOU) for good when the run is ending; there, only GiveBackFromTheBackground. A change of
// zeb's own from the background stops it until it is in the foreground again, as a job that
// needs its terminal does; a signal that ends the run cuts that short, and one that came before
// keeps it from being tried.
int SetTerminal(Terminal& t, const termios& settings, bool giving_back) {
  if (giving_back && !posix::InForeground()) {
    GiveBackFromTheBackground(t);
    posix::CrashKnowsRaw(false);
    return 0;
  }
  int result = 0;
  do {
    result = tcsetattr(STDIN_FILENO, TCSAFLUSH, &settings);
  } while (result != 0 && errno == EINTR && (giving_back || sys::PendingSignal() == 0));
  if (result == 0) return 0;
  const int err = errno;
  posix::CrashKnowsRaw(false);
  if (posix::IsLost(err)) {
    posix::LoseTerminal(t);
    return 0;
  }
  return err;
}

// Writes `text` to the screen as WriteAllWaiting() does, going on after a signal that does not
// end the run.
posix::Sent WriteToScreen(const Terminal& t, std::string_view text) {
  for (;;) {
    const posix::Sent sent = posix::WriteAllWaiting(t.screen_fd, text, false);
    if (sent.error != EINTR || sys::PendingSignal() != 0) return sent;
    text.remove_prefix(sent.bytes);
  }
}

// Sets the run's settings: raw mode, so keys typed before do not stop the run. 0, or the error
// number.
int ApplyRawMode(Terminal& t) {
  // A signal that ends the run came (with the continue after a stop, say): the terminal is left
  // as it is, and the run serves the signal next.
  if (sys::PendingSignal() != 0) return 0;
  posix::CrashKnowsSettings(t.saved);
  // Set before the settings change: a crash in between gives back what was there.
  posix::CrashKnowsRaw(true);
  const int err = SetTerminal(t, t.raw_settings, false);
  if (err == EINTR) return 0;  // cut short by such a signal
  if (err != 0 || t.lost) return err;
  t.raw = true;
  t.keys = KeySource::kTerminal;
  return 0;
}

// Takes the terminal again as the run needs it after a stop, whatever was done to it meanwhile.
// Not when a signal that ends the run came with the continue (the shell's "kill %1"): the
// terminal is the shell's then, and nothing more goes to its screen.
int RetakeTerminal(Terminal& t) {
  posix::NoteResized();
  if (sys::PendingSignal() != 0) {
    t.screen_ended = true;
    return 0;
  }
  t.handed_over = false;
  if (t.lost || t.keys != KeySource::kTerminal) return 0;
  // Given back before a stop: taken again as it is now.
  if (!t.raw) return posix::EnterRawMode(t);
  // Stopped with raw mode on, by a signal no program can catch: the shell may have set the
  // terminal as it likes it meanwhile. Those are then the settings to give back at the end.
  termios now{};
  if (tcgetattr(STDIN_FILENO, &now) != 0) {
    if (posix::IsLost(errno)) {
      posix::LoseTerminal(t);
      return 0;
    }
    return errno;
  }
  if (SameSettings(now, t.raw_settings)) return 0;
  t.saved = now;
  return ApplyRawMode(t);
}

// Stops the process at a stop from outside, the terminal given back first (settings, cursor);
// continued, takes it again. 0, or the error number.
int StopHere(Terminal& t) {
  if (posix::CursorHidden() && t.screen_fd >= 0 && !t.screen_ended && !t.lost) {
    const posix::Sent sent = WriteToScreen(t, kShowCursorSequence);
    if (sent.error == 0 && sent.wait_error == 0) posix::CrashKnowsCursorHidden(false);
  }
  if (const int err = posix::LeaveRawMode(t); err != 0) return err;
  t.handed_over = true;
  posix::StopProcess();
  (void)posix::TakeContinued();
  return RetakeTerminal(t);
}

// Asks the terminal where its cursor is, and waits a while for the answer, however it is split:
// once its "ESC [" came, as long as a slow link needs for the rest. Bytes that are no part of it
// (keys typed before the run) are dropped, as the raw mode's flush drops them. A stop from
// outside meanwhile gives the terminal back, and the question is asked anew once continued; a
// signal that ends the run ends the wait (the run then serves it).
std::optional<std::pair<int, int>> QueryCursor(Terminal& t) {
  const auto ask = [&t] {
    const posix::Sent sent = WriteToScreen(t, "\x1b[6n");
    if (posix::IsLost(sent.error)) posix::LoseTerminal(t);
    return sent.error == 0 && sent.wait_error == 0;
  };
  if (!ask()) return std::nullopt;
  std::string reply;
  auto deadline = posix::Clock::now() + posix::kCursorReportWait;
  bool begun = false;  // the deadline was moved for the rest of a report
  for (;;) {
    // The answer so far, from its start: what may still become whole.
    const std::size_t start = reply.rfind('\x1b');
    if (start != std::string::npos) {
      const posix::Report report = posix::ReadReport(std::string_view(reply).substr(start));
      if (report.length > 0 && report.row > 0 && report.column > 0) {
        return std::pair{report.row, report.column};
      }
      if (report.length > 0 || !report.prefix) reply.erase(start);
    }
    const posix::Seen seen = posix::WaitFor(STDIN_FILENO, -1, deadline);
    if (seen.error != 0 || sys::PendingSignal() != 0) return std::nullopt;
    if (posix::TakeStopRequest()) {
      // Ended while stopped: the terminal is the shell's, and is asked nothing more.
      if (StopHere(t) != 0 || t.keys != KeySource::kTerminal || sys::PendingSignal() != 0 ||
          !ask()) {
        return std::nullopt;
      }
      reply.clear();
      deadline = posix::Clock::now() + posix::kCursorReportWait;
      begun = false;
      continue;
    }
    if (seen.input == 0) {
      if (posix::Clock::now() < deadline) continue;
      if (start != std::string::npos && start < reply.size()) t.late_part = reply.substr(start);
      return std::nullopt;
    }
    const std::size_t before = reply.size();
    if (posix::ReadReady(t, reply) != 0) return std::nullopt;
    // A terminal that hung up is readable and gives nothing.
    if (reply.size() == before && (seen.input & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return std::nullopt;
    }
    if (t.keys != KeySource::kTerminal) return std::nullopt;
    // Past "ESC [" the rest of a report is surely on its way.
    const std::size_t at = reply.rfind("\x1b[");
    if (!begun && at != std::string::npos &&
        posix::ReadReport(std::string_view(reply).substr(at)).prefix) {
      begun = true;
      deadline = std::max(deadline, posix::Clock::now() + posix::kReportRestWait);
    }
  }
}

}  // namespace

namespace posix {

Terminal& TheTerminal() {
  static Terminal* const terminal = new Terminal;
  return *terminal;
}

void LoseTerminal(Terminal& t) {
  t.lost = true;
  t.raw = false;
  CrashKnowsRaw(false);
  CrashKnowsCursorHidden(false);
  if (t.keys == KeySource::kTerminal) t.keys = KeySource::kNone;
}

bool InForeground() {
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground < 0 || foreground == getpgrp();
}

int EnterRawMode(Terminal& t) {
  if (tcgetattr(STDIN_FILENO, &t.saved) != 0) {
    if (IsLost(errno)) {
      LoseTerminal(t);
      return 0;
    }
    t.keys = KeySource::kStream;
    return 0;
  }
  t.raw_settings = t.saved;
  termios& raw = t.raw_settings;
  // No break-to-SIGINT, no CR-to-NL on input, no parity check or stripping of the eighth bit,
  // no XON/XOFF flow control: Ctrl-S and Ctrl-Q are keys like any other.
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  // No output processing: every line end is written as CR LF by the screen model.
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_cflag |= CS8;
  // No echo, byte-by-byte input, no Ctrl-V, and no signal keys: Ctrl-C arrives as the byte 3.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  // A read returns at once with what is there, possibly nothing.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  return ApplyRawMode(t);
}

// TCSAFLUSH drops unread input, so no byte of a key reaches the shell.
int LeaveRawMode(Terminal& t) {
  if (!t.raw) return 0;
  t.raw = false;
  const int err = SetTerminal(t, t.saved, true);
  if (err == 0) CrashKnowsRaw(false);
  return err;
}

std::optional<std::pair<int, int>> WindowSize(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
    return std::nullopt;
  }
  return std::pair{static_cast<int>(size.ws_row), static_cast<int>(size.ws_col)};
}

}  // namespace posix

namespace sys {

ConsoleStart StartConsole(int argc, char** argv) {
  Terminal& t = posix::TheTerminal();
  ConsoleStart start;
  start.tail = posix::CommandTail(argc, argv);
  t.stdout_is_terminal = isatty(STDOUT_FILENO) == 1;
  // A terminal that understands no escape sequence (an editor's shell buffer, a log viewer)
  // gets none: the texts come as plain lines, as to a redirected output.
  const char* term = std::getenv("TERM");
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  if (dumb) {
    // No cursor moves, clearing or cursor query anywhere.
  } else if (t.stdout_is_terminal) {
    t.screen_fd = posix::OwnNonBlocking(STDOUT_FILENO);
    t.own_screen_fd = t.screen_fd != STDOUT_FILENO;
  } else {
    // Cursor moves and clearing act on the controlling terminal, when there is one.
    const int fd =
        posix::Retry([] { return open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
    if (fd >= 0) {
      t.screen_fd = fd;
      t.own_screen_fd = true;
    }
  }
  if (t.screen_fd < 0 || !t.stdout_is_terminal) {
    t.stream_fd = posix::OwnNonBlocking(STDOUT_FILENO);
    t.own_stream_fd = t.stream_fd != STDOUT_FILENO;
  }
  const bool text_on_screen = t.stdout_is_terminal && t.screen_fd >= 0;
  posix::CrashKnowsScreen(t.screen_fd, text_on_screen);
  if (isatty(STDIN_FILENO) == 1) {
    start.error = posix::EnterRawMode(t);
  } else {
    t.keys = KeySource::kStream;
  }

  ScreenSetup& setup = start.screen;
  setup.screen = t.screen_fd >= 0;
  setup.text_on_screen = text_on_screen;
  setup.text_stream = !text_on_screen;
  if (t.screen_fd >= 0) {
    if (const auto size = posix::WindowSize(t.screen_fd)) {
      std::tie(setup.rows, setup.columns) = *size;
    }
    // Printing starts where the shell left the cursor; when the terminal does not say, the
    // last row is assumed, which scrolls rather than writes over anything.
    std::optional<std::pair<int, int>> at;
    if (start.error == 0 && t.keys == KeySource::kTerminal) {
      at = QueryCursor(t);
      t.late_report = !at;
    }
    setup.row = at ? at->first : setup.rows;
    setup.column = at ? at->second : 1;
  }
  return start;
}

bool KeysAtScreen() {
  const Terminal& t = posix::TheTerminal();
  return t.keys == KeySource::kTerminal && t.stdout_is_terminal;
}

std::optional<std::pair<int, int>> TakeNewSize() {
  const Terminal& t = posix::TheTerminal();
  if (!posix::TakeResized() || t.screen_fd < 0 || t.lost || t.screen_ended) return std::nullopt;
  return posix::WindowSize(t.screen_fd);
}

Resumed ServeStop() {
  Terminal& t = posix::TheTerminal();
  if (posix::TakeStopRequest()) return {true, StopHere(t)};
  // Stopped by a signal no program can catch, and continued: whatever the shell did to the
  // terminal meanwhile, it is set as the run needs it again.
  if (posix::TakeContinued()) return {true, RetakeTerminal(t)};
  return {};
}

void BeginConsoleEnd() {
  posix::TheTerminal().ending = true;
  // A blocked SIGTTIN makes a read of the terminal from the background fail with EIO, a blocked
  // SIGTTOU lets a write or a change of settings from there go through, instead of either
  // stopping the process on its way out; SetTerminal still decides which settings are given.
  sigset_t set;
  if (sigemptyset(&set) != 0 || sigaddset(&set, SIGTTIN) != 0 || sigaddset(&set, SIGTTOU) != 0 ||
      pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    std::abort();  // fails only for an invalid argument, which this is not
  }
}

int ReleaseTerminal(Send send) {
  // What a key left unwritten goes out first, while the terminal is still the run's.
  posix::SendWhatIsLeft(send);
  return posix::LeaveRawMode(posix::TheTerminal());
}

int CloseConsole() {
  Terminal& t = posix::TheTerminal();
  int err = 0;
  if (t.own_stream_fd) {
    t.own_stream_fd = false;
    const int stream_err = Close(std::exchange(t.stream_fd, STDOUT_FILENO));
    if (!t.stream_ended) err = stream_err;
  }
  if (!t.own_screen_fd) return err;
  const int fd = t.screen_fd;
  t.own_screen_fd = false;
  t.screen_fd = -1;
  posix::CrashKnowsScreen(-1, false);
  const int screen_err = Close(fd);
  return t.lost || t.screen_ended || err != 0 ? err : screen_err;
}

}  // namespace sys

}  // namespace zeb::platform
