// The console on a POSIX terminal: termios for the keyboard, the screen's changes as ECMA-48
// sequences in one write per batch, the keys (escape sequences whole, the terminal's late
// answer to the cursor query dropped), and the one wait of the program. The terminal and a
// redirected standard output are kept apart: either may fail or go away while the other still
// works.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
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

// How long the rest of an escape sequence may take to arrive after its ESC.
constexpr int kSequenceWaitMs = 30;
// How long a terminal may take to report where its cursor is, and the rest of a report that has
// begun to arrive.
constexpr int kCursorReportWaitMs = 250;
// A cursor position past this is no terminal's; larger numbers in a report are cut to it.
constexpr int kMaxReportedPosition = 9999;

enum class KeySource {
  kTerminal,  // standard input is a terminal in raw mode
  kStream,    // standard input is a file or a pipe: a byte that is ready is a key
  kNone,      // no key will come (the input has ended or cannot be read)
};

// What became of the terminal during the run.
enum class TerminalState {
  kWorking,
  kLost,    // hung up or gone (EIO, ENXIO): the screen is dark and the run goes on
  kFailed,  // a write to it failed otherwise: that is reported, and nothing more goes to it
};

struct Terminal {
  bool stdout_is_terminal = false;
  int screen_fd = -1;  // where the screen's changes go; -1 without a terminal (or TERM=dumb)
  bool own_screen_fd = false;
  TerminalState state = TerminalState::kWorking;
  bool stream_failed = false;  // a write to the redirected standard output failed
  KeySource keys = KeySource::kNone;
  bool raw = false;
  termios saved{};           // the settings to give back
  termios raw_settings{};    // the settings of the run
  bool late_report = false;  // the terminal did not say in time where its cursor is
  std::string late_part;     // the part of that answer that came in time
  std::string rendered;      // the sequences of a batch, its room used again
};

// Never destroyed: threads of the program may still run while the process ends.
Terminal& State() {
  static Terminal* const terminal = new Terminal;
  return *terminal;
}

// What the crash handler reads: plain globals, each written before the flag that lets the
// handler use it.
struct CrashState {
  termios saved{};                                // the settings to give back
  volatile std::sig_atomic_t raw = 0;             // raw mode is on: `saved` is to be given back
  int screen_fd = -1;                             // the terminal of the screen's changes
  volatile std::sig_atomic_t cursor_hidden = 0;   // the cursor is to be shown
  volatile std::sig_atomic_t text_on_screen = 0;  // the texts are on it: the line is to end
};
CrashState g_crash;

bool IsLost(int err) {
  return err == EIO || err == ENXIO;
}

// The terminal went away (a hangup, say): nothing more is written to it or read from it, and
// there are no settings left to give back. The conversion goes on.
void LoseTerminal(Terminal& t) {
  t.state = TerminalState::kLost;
  t.raw = false;
  g_crash.raw = 0;
  g_crash.cursor_hidden = 0;
  if (t.keys == KeySource::kTerminal) t.keys = KeySource::kNone;
}

// Writes all of `data` to `fd`, waiting for room when another program made the terminal
// non-blocking. Returns 0, or the error number; EINTR when a signal that ends the run cut it
// short.
int WriteAllWaiting(int fd, std::string_view data) {
  while (!data.empty()) {
    const sys::Transfer t = sys::WriteAll(fd, data.data(), data.size());
    data.remove_prefix(t.bytes);
    switch (t.status) {
      case sys::Status::kDone:
        return 0;
      case sys::Status::kWouldBlock: {
        pollfd p[2] = {{fd, POLLOUT, 0}, {posix::WakeFd(), POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return errno;
        if (p[1].revents != 0) posix::DrainWake();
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

// Where the texts go: on the terminal, or as plain lines to standard output.
bool TextOnTerminal(const Terminal& t) {
  return t.stdout_is_terminal && t.screen_fd >= 0;
}

// The terminal's size in rows and columns; nothing when it cannot say or says 0.
std::optional<std::pair<int, int>> WindowSize(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
    return std::nullopt;
  }
  return std::pair{static_cast<int>(size.ws_row), static_cast<int>(size.ws_col)};
}

// Waits up to `ms` milliseconds for input on `fd`. A signal counts as "nothing yet". Returns
// the error number of a wait that failed in `error`.
bool WaitReadable(int fd, int ms, int& error) {
  pollfd p{fd, POLLIN, 0};
  const int r = poll(&p, 1, ms);
  if (r < 0) {
    if (errno != EINTR) error = errno;
    return false;
  }
  return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Reads what the terminal has ready, at most `size` bytes, into `out`. Returns 0, or the error
// number; a terminal that went away gives nothing.
int ReadReady(Terminal& t, std::string& out, std::size_t size = 64) {
  char buffer[64];
  const sys::Transfer r = sys::ReadSome(STDIN_FILENO, buffer, std::min(size, sizeof buffer));
  switch (r.status) {
    case sys::Status::kDone:
      out.append(buffer, r.bytes);
      return 0;
    case sys::Status::kEnd:
    case sys::Status::kWouldBlock:
    case sys::Status::kInterrupted:
      return 0;
    case sys::Status::kFailed:
      if (IsLost(r.error)) {
        LoseTerminal(t);
        return 0;
      }
      return r.error;
  }
  return 0;
}

// Reads the decimal number at `text[i]` on, cut to kMaxReportedPosition; 0 when there is none.
int ReportedNumber(std::string_view text, std::size_t& i) {
  int value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = std::min(value * 10 + (text[i++] - '0'), kMaxReportedPosition);
  }
  return value;
}

struct Report {
  std::size_t length = 0;  // 0 when `text` does not begin with a whole report
  bool prefix = false;     // `text` is the beginning of one, not yet whole
  int row = 0, column = 0;
};

// Reads a terminal's cursor position report, "ESC [ row ; column R", at the start of `text`.
Report ReadReport(std::string_view text) {
  Report report;
  if (text.empty() || text[0] != '\x1b') return report;
  if (text.size() == 1) return {0, true};
  if (text[1] != '[') return report;
  std::size_t i = 2;
  report.row = ReportedNumber(text, i);
  if (i == text.size()) return {0, true};
  if (text[i] != ';' || i == 2) return {};
  const std::size_t column_at = ++i;
  report.column = ReportedNumber(text, i);
  if (i == text.size()) return {0, true};
  if (text[i] != 'R' || i == column_at) return {};
  report.length = i + 1;
  return report;
}

// Reads one key from the terminal: its first bytes and, for an escape sequence, the bytes that
// follow within a few milliseconds. A late answer to the cursor query, however it is split, is
// waited for whole and dropped. Returns 0, or the error number.
int ReadTerminalKey(Terminal& t, std::string& key) {
  if (int err = ReadReady(t, key); err != 0) return err;
  int err = 0;
  if (key == "\x1b" && WaitReadable(STDIN_FILENO, kSequenceWaitMs, err)) err = ReadReady(t, key);
  if (err != 0 || !t.late_report) return err;
  if (!t.late_part.empty() && !key.empty()) key.insert(0, std::exchange(t.late_part, {}));
  while (ReadReport(key).prefix && WaitReadable(STDIN_FILENO, kCursorReportWaitMs, err)) {
    const std::size_t before = key.size();
    if ((err = ReadReady(t, key)) != 0 || key.size() == before) break;
  }
  if (err != 0) return err;
  if (const Report report = ReadReport(key); report.length > 0) {
    t.late_report = false;
    key.erase(0, report.length);
  }
  return 0;
}

// One byte of a redirected standard input that is ready now; at its end, or on an input that
// cannot be read, no more keys.
int ReadStreamKey(Terminal& t, std::string& key) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  const int r = poll(&p, 1, 0);
  if (r < 0) return errno == EINTR ? 0 : errno;
  if (r == 0) return 0;
  if ((p.revents & POLLNVAL) != 0) {
    t.keys = KeySource::kNone;  // standard input is closed
    return 0;
  }
  char byte;
  const sys::Transfer read = sys::ReadSome(STDIN_FILENO, &byte, 1);
  if (read.status == sys::Status::kDone) {
    key.assign(1, byte);
  } else if (read.status == sys::Status::kEnd || read.status == sys::Status::kFailed) {
    // End of the input, or an input that cannot be read (a folder, say): no key will come.
    t.keys = KeySource::kNone;
  }
  return 0;
}

// True unless the terminal has another process group in its foreground: a shell that took it
// back when zeb was stopped, zeb now a job in the background. Async-signal-safe.
bool InForeground() {
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground < 0 || foreground == getpgrp();
}

// Sets `settings` on the terminal. Returns 0, or the error number of tcsetattr; a terminal that is
// gone is lost, not a failure (its settings are then no longer the run's to give back).
// TCSAFLUSH: keys typed before the change do not count after it, either way. Settings given
// back (`giving_back`) are given only while zeb has the terminal: in the background it is the
// shell's, with the shell's settings, and a change would stop zeb (SIGTTOU) for good when the
// run is ending. A change of zeb's own from the background stops it until it is in the
// foreground again, as a job that needs its terminal does; a signal that ends the run cuts that
// short.
int SetTerminal(Terminal& t, const termios& settings, bool giving_back = false) {
  for (;;) {
    if (giving_back && !InForeground()) {
      g_crash.raw = 0;
      return 0;
    }
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &settings) == 0) return 0;
    if (errno == EINTR && (giving_back || sys::PendingSignal() == 0)) continue;
    g_crash.raw = 0;
    if (IsLost(errno)) {
      LoseTerminal(t);
      return 0;
    }
    return errno;
  }
}

// Sets the run's settings: raw mode, so keys typed before do not stop the run. Returns 0, or
// the error number.
int ApplyRawMode(Terminal& t) {
  g_crash.saved = t.saved;
  // Set before the settings change: a crash in between gives back what was there.
  g_crash.raw = 1;
  if (const int err = SetTerminal(t, t.raw_settings);
      err != 0 || t.state != TerminalState::kWorking) {
    return err;
  }
  t.raw = true;
  t.keys = KeySource::kTerminal;
  return 0;
}

// Takes the terminal's settings as they are now as the ones to give back, and sets raw mode.
// Returns 0, or the error number.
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

// Gives the terminal back the settings it had. Returns 0, or the error number of tcsetattr; a
// terminal that is gone has nothing to give back. TCSAFLUSH drops unread input, so no byte of
// a key reaches the shell.
int LeaveRawMode(Terminal& t) {
  if (!t.raw) return 0;
  t.raw = false;
  const int err = SetTerminal(t, t.saved, true);
  if (err == 0) g_crash.raw = 0;
  return err;
}

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

// Asks the terminal where its cursor is, and waits a while for the answer, however it is split.
// Bytes that are no part of it (keys typed before the run) are dropped, as the raw mode's flush
// drops them. A stop from outside meanwhile gives the terminal back, and the question is asked
// anew once continued; a signal that ends the run ends the wait (the run then serves it).
std::optional<std::pair<int, int>> QueryCursor(Terminal& t) {
  using Clock = std::chrono::steady_clock;
  const auto ask = [&t] {
    const int err = WriteAllWaiting(t.screen_fd, "\x1b[6n");
    if (IsLost(err)) LoseTerminal(t);
    return err == 0;
  };
  if (!ask()) return std::nullopt;
  std::string reply;
  auto deadline = Clock::now() + std::chrono::milliseconds(kCursorReportWaitMs);
  for (;;) {
    // The answer so far, from its start: what may still become whole.
    const std::size_t start = reply.rfind('\x1b');
    if (start != std::string::npos) {
      const Report report = ReadReport(std::string_view(reply).substr(start));
      if (report.length > 0 && report.row > 0 && report.column > 0) {
        return std::pair{report.row, report.column};
      }
      if (report.length > 0 || !report.prefix) reply.erase(start);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (start != std::string::npos && start < reply.size()) t.late_part = reply.substr(start);
      return std::nullopt;
    }
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {posix::WakeFd(), POLLIN, 0}};
    const int r = poll(p, 2, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r > 0 && p[1].revents != 0) posix::DrainWake();
    if (sys::PendingSignal() != 0) return std::nullopt;
    if (sys::TakeStopRequest()) {
      if (LeaveRawMode(t) != 0) return std::nullopt;
      sys::StopProcess();
      (void)sys::TakeContinued();
      if (EnterRawMode(t) != 0 || t.keys != KeySource::kTerminal || !ask()) return std::nullopt;
      reply.clear();
      deadline = Clock::now() + std::chrono::milliseconds(kCursorReportWaitMs);
      continue;
    }
    if (r <= 0 || p[0].revents == 0) continue;
    const std::size_t before = reply.size();
    if (ReadReady(t, reply) != 0) return std::nullopt;
    // A terminal that hung up is readable and gives nothing.
    if (reply.size() == before && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return std::nullopt;
    }
    if (t.keys != KeySource::kTerminal) return std::nullopt;
  }
}

}  // namespace

namespace posix {

// Async-signal-safe: one tcsetattr and a write or two, only for what the run changed. TCSANOW:
// a terminal that takes no output must not hold the crash up. Nothing is left to do when
// either fails. The line is ended, so that the shell's word on the signal starts one of its own.
void RestoreTerminalAtCrash() {
  if (g_crash.raw != 0 && InForeground()) (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_crash.saved);
  if (g_crash.screen_fd < 0) return;
  if (g_crash.cursor_hidden != 0) {
    (void)!write(g_crash.screen_fd, kShowCursorSequence.data(), kShowCursorSequence.size());
  }
  if (g_crash.text_on_screen != 0) (void)!write(g_crash.screen_fd, "\r\n", 2);
}

}  // namespace posix

namespace sys {

ConsoleStart StartConsole(int argc, char** argv) {
  Terminal& t = State();
  ConsoleStart start;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) start.tail += ' ';
    start.tail += argv[i];
  }
  t.stdout_is_terminal = isatty(STDOUT_FILENO) == 1;
  // A terminal that understands no escape sequence (an editor's shell buffer, a log viewer)
  // gets none: the texts come as plain lines, as to a redirected output.
  const char* term = std::getenv("TERM");
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  if (dumb) {
    // No cursor moves, clearing or cursor query anywhere.
  } else if (t.stdout_is_terminal) {
    t.screen_fd = STDOUT_FILENO;
  } else {
    // Cursor moves and clearing act on the controlling terminal, when there is one.
    const int fd = posix::Retry([] { return open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); });
    if (fd >= 0) {
      t.screen_fd = fd;
      t.own_screen_fd = true;
    }
  }
  g_crash.screen_fd = t.screen_fd;
  g_crash.text_on_screen = TextOnTerminal(t) ? 1 : 0;
  if (isatty(STDIN_FILENO) == 1) {
    start.error = EnterRawMode(t);
  } else {
    t.keys = KeySource::kStream;
  }

  ScreenModel::Setup& setup = start.screen;
  setup.screen = t.screen_fd >= 0;
  setup.text_on_screen = TextOnTerminal(t);
  setup.text_stream = !setup.text_on_screen;
  if (t.screen_fd >= 0) {
    if (const auto size = WindowSize(t.screen_fd)) std::tie(setup.rows, setup.columns) = *size;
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

int Show(const ScreenOps& ops) {
  Terminal& t = State();
  if (t.screen_fd < 0 || t.state != TerminalState::kWorking) return 0;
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
  if (hides) g_crash.cursor_hidden = 1;
  const int err = WriteAllWaiting(t.screen_fd, t.rendered);
  if (IsLost(err)) {
    LoseTerminal(t);
    return 0;
  }
  if (err != 0) {
    if (err != EINTR) t.state = TerminalState::kFailed;
    return err;
  }
  if (shows) g_crash.cursor_hidden = 0;
  return 0;
}

int WriteStream(std::string_view text) {
  Terminal& t = State();
  if (!TextWorks()) return 0;  // failed before (and reported), or a terminal that is gone
  const int err = WriteAllWaiting(STDOUT_FILENO, text);
  if (t.stdout_is_terminal && IsLost(err)) {
    LoseTerminal(t);
    return 0;
  }
  if (err != 0 && err != EINTR) t.stream_failed = true;
  return err;
}

bool TextWorks() {
  const Terminal& t = State();
  if (TextOnTerminal(t)) return t.state == TerminalState::kWorking;
  if (t.stdout_is_terminal && t.state == TerminalState::kLost) return false;
  return !t.stream_failed;
}

bool KeysAtScreen() {
  const Terminal& t = State();
  return t.keys == KeySource::kTerminal && t.stdout_is_terminal;
}

std::optional<std::pair<int, int>> TakeNewSize() {
  const Terminal& t = State();
  if (!posix::TakeResized() || t.screen_fd < 0 || t.state != TerminalState::kWorking) {
    return std::nullopt;
  }
  return WindowSize(t.screen_fd);
}

Key TakeKey() {
  Terminal& t = State();
  Key key;
  switch (t.keys) {
    case KeySource::kTerminal: {
      key.error = ReadTerminalKey(t, key.key);
      if (key.error != 0 || !key.key.empty() || t.keys != KeySource::kTerminal) break;
      // A terminal that hung up stays readable and gives nothing: it is taken for gone, so
      // that no wait watches it again.
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (poll(&p, 1, 0) < 0) {
        if (errno != EINTR) key.error = errno;
      } else if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        LoseTerminal(t);
      }
      break;
    }
    case KeySource::kStream:
      key.error = ReadStreamKey(t, key.key);
      break;
    case KeySource::kNone:
      break;
  }
  return key;
}

void DropTypedAhead() {
  // The keys typed ahead stay when this cannot be done; the wait still works.
  while (tcflush(STDIN_FILENO, TCIFLUSH) != 0 && errno == EINTR) {
  }
}

Wait Await(Handle room) {
  const Terminal& t = State();
  const int key_fd = t.keys == KeySource::kNone ? -1 : STDIN_FILENO;
  pollfd fds[3] = {{posix::WakeFd(), POLLIN, 0},
                   {key_fd, POLLIN, 0},
                   {room == kNoHandle ? -1 : static_cast<int>(room), POLLOUT, 0}};
  if (poll(fds, 3, -1) < 0) {
    if (errno == EINTR) return {Woken::kOther, 0};
    return {Woken::kOther, errno};
  }
  if (fds[0].revents != 0) posix::DrainWake();
  if (fds[1].revents != 0) return {Woken::kKey, 0};
  if (fds[2].revents != 0) return {Woken::kRoom, 0};
  return {Woken::kOther, 0};
}

int ReleaseTerminal() {
  return LeaveRawMode(State());
}

int RetakeTerminal() {
  Terminal& t = State();
  posix::NoteResized();
  if (t.state != TerminalState::kWorking || t.keys != KeySource::kTerminal) return 0;
  // Given back before a stop: taken again as it is now.
  if (!t.raw) return EnterRawMode(t);
  // Stopped with raw mode on, by a signal no program can catch: the shell may have set the
  // terminal as it likes it meanwhile. Those are then the settings to give back at the end.
  termios now{};
  if (tcgetattr(STDIN_FILENO, &now) != 0) {
    if (IsLost(errno)) {
      LoseTerminal(t);
      return 0;
    }
    return errno;
  }
  if (SameSettings(now, t.raw_settings)) return 0;
  t.saved = now;
  return ApplyRawMode(t);
}

int CloseConsole() {
  Terminal& t = State();
  if (!t.own_screen_fd) return 0;
  const int fd = t.screen_fd;
  t.own_screen_fd = false;
  t.screen_fd = -1;
  g_crash.screen_fd = -1;
  const int err = Close(fd);
  return t.state == TerminalState::kWorking ? err : 0;
}

std::string DecimalSeparator() {
  if (std::setlocale(LC_NUMERIC, "") == nullptr) return ".";
  const lconv* conventions = std::localeconv();
  if (conventions == nullptr || conventions->decimal_point == nullptr ||
      conventions->decimal_point[0] == '\0') {
    return ".";
  }
  return conventions->decimal_point;
}

}  // namespace sys

}  // namespace zeb::platform
