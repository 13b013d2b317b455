// The console on a Linux terminal: termios for the keyboard, ECMA-48 sequences for the screen,
// a screen model that keeps the print position, and one write per batch of screen changes.
// The terminal and a redirected standard output are kept apart: either may fail or go away
// while the other still works.
#include "platform/console.h"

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
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "platform/errors.h"
#include "platform/failure.h"
#include "platform/program.h"
#include "platform/screen_model.h"

namespace zeb::platform {

namespace {

// How long the rest of an escape sequence may take to arrive after its ESC.
constexpr int kSequenceWaitMs = 30;
// How long a terminal may take to report where its cursor is.
constexpr int kCursorReportWaitMs = 250;
// A cursor position past this is no terminal's; larger numbers in a report are cut to it.
constexpr int kMaxReportedPosition = 9999;

constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kHideCursor = "\x1b[?25l";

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

struct Console {
  std::string tail_typed;
  std::string tail_upper;
  bool stdout_is_terminal = false;
  bool dumb = false;   // TERM=dumb: no escape sequence at all, the texts as plain lines
  int screen_fd = -1;  // where cursor moves and clearing go; -1 without a terminal
  bool own_screen_fd = false;
  TerminalState terminal = TerminalState::kWorking;
  bool stream_failed = false;  // a write to the redirected standard output failed
  KeySource keys = KeySource::kNone;
  bool raw = false;
  termios saved{};
  bool cursor_hidden = false;  // the hiding sequence is queued or sent, the showing one not
  std::optional<ScreenModel> model;
  bool late_report = false;  // the terminal did not say in time where its cursor is
  bool restored = false;
  std::string pending_key;  // a key taken in by a wait elsewhere, for the next PollKey()
};

Console& State() {
  static Console console;
  return console;
}

// What the crash handler reads: plain globals, each written before the flag that lets the
// handler use it.
struct CrashState {
  termios saved{};                               // the settings to give back
  volatile std::sig_atomic_t raw = 0;            // raw mode is on: `saved` is to be given back
  int screen_fd = -1;                            // the terminal of cursor moves
  volatile std::sig_atomic_t cursor_hidden = 0;  // the cursor is to be shown
};
CrashState g_crash;

// Async-signal-safe: one tcsetattr and one write, only for what the run changed. TCSANOW: a
// terminal that takes no output must not hold the crash up. Nothing is left to do when either
// fails.
void RestoreAtCrash() {
  if (g_crash.raw != 0) (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_crash.saved);
  if (g_crash.cursor_hidden != 0 && g_crash.screen_fd >= 0) {
    (void)!write(g_crash.screen_fd, kShowCursor.data(), kShowCursor.size());
  }
}

void FlushConsole();
bool RestoreConsole();
bool PrintReportLine(std::string_view line);
void AwaitKeyAfterReport();
void Suspend(Console& c);

bool IsLost(int err) {
  return err == EIO || err == ENXIO;
}

// The terminal went away (a hangup, say): nothing more is written to it or read from it, and
// there are no settings left to give back. The conversion goes on.
void LoseTerminal(Console& c) {
  c.terminal = TerminalState::kLost;
  c.raw = false;
  g_crash.raw = 0;
  g_crash.cursor_hidden = 0;
  if (c.keys == KeySource::kTerminal) c.keys = KeySource::kNone;
  if (c.model) c.model->terminal_output().clear();
}

// Waits until `fd` takes output again (a descriptor another program made non-blocking) or a
// signal arrives. Returns 0, or the error number of poll.
int WaitWritable(int fd) {
  pollfd p[2] = {{fd, POLLOUT, 0}, {SignalWakeFd(), POLLIN, 0}};
  if (poll(p, 2, -1) < 0 && errno != EINTR) return errno;
  if (p[1].revents != 0) DrainSignalWake();
  return 0;
}

// Writes all of `data` to `fd`. Returns 0, or the error number of the failing write.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return EIO;
    if (errno == EAGAIN) {
      if (const int err = WaitWritable(fd); err != 0) return err;
    } else if (errno != EINTR) {
      return errno;
    }
    if (SignalArrived()) {
      if (Exiting()) return EINTR;  // on the way out: what is left cannot be delivered
      HandlePendingSignal();
    }
  }
  return 0;
}

// Where the texts go: on the terminal, or as plain lines to standard output.
bool TextOnTerminal(const Console& c) {
  return c.stdout_is_terminal && c.screen_fd >= 0;
}

// True while the texts still reach the user.
bool TextWorks(const Console& c) {
  if (TextOnTerminal(c)) return c.terminal == TerminalState::kWorking;
  if (c.stdout_is_terminal && c.terminal == TerminalState::kLost) return false;
  return !c.stream_failed;
}

// Sends the model's pending output. Returns 0, or the error number of the failing write; a
// terminal that went away is no failure.
int SendPending() {
  Console& c = State();
  if (!c.model) return 0;
  std::string& terminal = c.model->terminal_output();
  std::string& stream = c.model->stream_output();
  // Taken out of the buffers before they are sent: a signal handled during a write sends only
  // what is added after it, never the same bytes twice.
  if (!terminal.empty()) {
    const std::string data = std::move(terminal);
    terminal.clear();
    if (c.screen_fd >= 0 && c.terminal == TerminalState::kWorking) {
      const int err = WriteAll(c.screen_fd, data);
      if (IsLost(err)) {
        LoseTerminal(c);
      } else if (err != 0) {
        c.terminal = TerminalState::kFailed;
        return err;
      }
    }
  }
  if (!stream.empty()) {
    const std::string data = std::move(stream);
    stream.clear();
    if (!TextWorks(c)) return 0;  // failed before (and reported), or a terminal that is gone
    const int err = WriteAll(STDOUT_FILENO, data);
    if (c.stdout_is_terminal && IsLost(err)) {
      LoseTerminal(c);
    } else if (err != 0) {
      c.stream_failed = true;
      return err;
    }
  }
  return 0;
}

void ShowCursor(Console& c) {
  if (!c.cursor_hidden) return;
  c.cursor_hidden = false;
  if (c.model) c.model->terminal_output() += kShowCursor;
  g_crash.cursor_hidden = 0;
}

void HideCursor(Console& c) {
  if (c.cursor_hidden || !c.model || c.screen_fd < 0 || c.terminal != TerminalState::kWorking) {
    return;
  }
  c.cursor_hidden = true;
  g_crash.cursor_hidden = 1;
  c.model->terminal_output() += kHideCursor;
}

// The terminal's size in rows and columns; nothing when it cannot say or says 0.
std::optional<std::pair<int, int>> WindowSize(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
    return std::nullopt;
  }
  return std::pair{static_cast<int>(size.ws_row), static_cast<int>(size.ws_col)};
}

// Takes the terminal's size anew into the model.
void FollowSize(Console& c) {
  if (c.screen_fd < 0 || !c.model || c.terminal != TerminalState::kWorking) return;
  if (const auto size = WindowSize(c.screen_fd)) c.model->Resize(size->first, size->second);
}

void CheckResize() {
  if (TakeResize()) FollowSize(State());
}

ScreenModel& Model() {
  CheckResize();
  return *State().model;
}

// Waits up to `ms` milliseconds for input on `fd`. EINTR counts as "nothing yet".
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  const int r = poll(&p, 1, ms);
  if (r < 0) {
    if (errno == EINTR) return false;
    FailWithError(Operation::kConsole, 0, errno);
  }
  return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Reads what the terminal has ready, at most `size` bytes; 0 when nothing is there.
std::size_t ReadReady(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN) return 0;
    if (IsLost(errno)) {
      LoseTerminal(State());
      return 0;
    }
    if (errno != EINTR) FailWithError(Operation::kConsole, 0, errno);
    HandlePendingSignal();
  }
}

// Reads one key from the terminal: its first byte and, for an escape sequence, the bytes that
// follow within a few milliseconds.
std::string ReadTerminalKey() {
  char buffer[64];
  std::size_t n = ReadReady(buffer, sizeof buffer);
  std::string key(buffer, n);
  if (key == "\x1b" && WaitReadable(STDIN_FILENO, kSequenceWaitMs)) {
    n = ReadReady(buffer, sizeof buffer);
    key.append(buffer, n);
  }
  return key;
}

std::string PollStream() {
  Console& c = State();
  pollfd p{STDIN_FILENO, POLLIN, 0};
  const int r = poll(&p, 1, 0);
  if (r < 0) {
    if (errno == EINTR) return {};
    FailWithError(Operation::kConsole, 0, errno);
  }
  if (r == 0) return {};
  if ((p.revents & POLLNVAL) != 0) {
    c.keys = KeySource::kNone;  // standard input is closed
    return {};
  }
  char byte;
  const ssize_t n = read(STDIN_FILENO, &byte, 1);
  if (n == 1) return std::string(1, byte);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return {};
  // End of the input, or an input that cannot be read (a folder, say): no key will come.
  c.keys = KeySource::kNone;
  return {};
}

// Reads the decimal number at `text[i]` on, cut to kMaxReportedPosition; 0 when there is none.
int ReportedNumber(std::string_view text, std::size_t& i, std::size_t end) {
  int value = 0;
  while (i < end && text[i] >= '0' && text[i] <= '9') {
    value = std::min(value * 10 + (text[i++] - '0'), kMaxReportedPosition);
  }
  return value;
}

// Parses "ESC [ row ; column R", a terminal's cursor position report.
std::optional<std::pair<int, int>> ParseCursorReport(std::string_view text) {
  if (text.size() < 6 || text.substr(0, 2) != "\x1b[" || text.back() != 'R') return std::nullopt;
  std::size_t i = 2;
  const std::size_t end = text.size() - 1;
  const int row = ReportedNumber(text, i, end);
  if (i >= end || text[i] != ';') return std::nullopt;
  ++i;
  const int column = ReportedNumber(text, i, end);
  if (i != end || row <= 0 || column <= 0) return std::nullopt;
  return std::pair{row, column};
}

// Asks the terminal where its cursor is. Bytes that are no part of the answer (keys typed
// before the run) are dropped, as the raw mode's flush drops them. Signals are served during
// the wait: a stop gives the terminal back, and the question is asked anew once continued.
std::optional<std::pair<int, int>> QueryCursor(Console& c) {
  using Clock = std::chrono::steady_clock;
  constexpr std::string_view kQuery = "\x1b[6n";
  auto ask = [&c, kQuery] {
    const int err = WriteAll(c.screen_fd, kQuery);
    if (IsLost(err)) LoseTerminal(c);
    return err == 0;
  };
  if (!ask()) return std::nullopt;
  std::string reply;
  auto deadline = Clock::now() + std::chrono::milliseconds(kCursorReportWaitMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {SignalWakeFd(), POLLIN, 0}};
    const int r = poll(p, 2, static_cast<int>(left));
    if (r < 0 && errno != EINTR) FailWithError(Operation::kConsole, 0, errno);
    if (r > 0 && p[1].revents != 0) DrainSignalWake();
    HandlePendingSignal();
    if (TakeStop()) {
      Suspend(c);
      if (c.keys != KeySource::kTerminal || !ask()) return std::nullopt;
      reply.clear();
      deadline = Clock::now() + std::chrono::milliseconds(kCursorReportWaitMs);
      continue;
    }
    if (r <= 0 || p[0].revents == 0) continue;
    char buffer[64];
    const std::size_t n = ReadReady(buffer, sizeof buffer);
    // A terminal that hung up is readable and gives nothing.
    if (n == 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return std::nullopt;
    if (c.keys != KeySource::kTerminal) return std::nullopt;
    reply.append(buffer, n);
    const std::size_t end = reply.rfind('R');
    const std::size_t start = end == std::string::npos ? end : reply.rfind("\x1b[", end);
    if (start == std::string::npos) continue;
    if (auto at = ParseCursorReport(std::string_view(reply).substr(start, end + 1 - start))) {
      return at;
    }
  }
}

void EnterRawMode(Console& c) {
  if (tcgetattr(STDIN_FILENO, &c.saved) != 0) {
    c.keys = KeySource::kStream;
    return;
  }
  g_crash.saved = c.saved;
  termios raw = c.saved;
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
  // Set before the settings change: a crash in between gives back what was there.
  g_crash.raw = 1;
  // TCSAFLUSH: keys typed before the run do not stop it.
  while (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    if (errno == EINTR) continue;
    g_crash.raw = 0;
    if (IsLost(errno)) {
      LoseTerminal(c);
      return;
    }
    FailWithError(Operation::kConsole, 0, errno);
  }
  c.raw = true;
  c.keys = KeySource::kTerminal;
}

// Gives the terminal back the settings it had. Returns 0, or the error number of tcsetattr; a
// terminal that is gone has nothing to give back. TCSAFLUSH drops unread input, so no byte of
// a key reaches the shell.
int LeaveRawMode(Console& c) {
  if (!c.raw) return 0;
  c.raw = false;
  while (tcsetattr(STDIN_FILENO, TCSAFLUSH, &c.saved) != 0) {
    if (errno == EINTR) continue;
    g_crash.raw = 0;
    if (IsLost(errno)) {
      LoseTerminal(c);
      return 0;
    }
    return errno;
  }
  g_crash.raw = 0;
  return 0;
}

// Stopped from outside (SIGTSTP): the shell gets the terminal back as it was, cursor shown;
// on continuing, raw mode and the cursor as it was return, and the size is read anew.
void Suspend(Console& c) {
  const bool hidden = c.cursor_hidden;
  ShowCursor(c);
  FlushConsole();
  if (const int err = LeaveRawMode(c); err != 0) FailWithError(Operation::kConsole, 0, err);
  StopProcess();
  if (c.keys == KeySource::kTerminal) EnterRawMode(c);
  FollowSize(c);
  if (hidden) HideCursor(c);
}

void FlushConsole() {
  const int err = SendPending();
  if (err != 0) FailWithError(Operation::kConsole, 0, err);
}

bool PrintReportLine(std::string_view line) {
  Console& c = State();
  if (!c.model || !TextWorks(c)) return false;
  // Flush what was pending first, so the report is not lost with it when that fails.
  if (SendPending() != 0) return false;
  c.model->Print("", After::kNewLine);
  c.model->Print(line, After::kNewLine);
  return SendPending() == 0 && TextWorks(c);
}

// Waits for one key at the terminal, serving signals: a terminating one ends the process, a
// stop gives the terminal back until continued. Returns at once when no key can come.
void WaitForKey(Console& c) {
  for (;;) {
    DrainSignalWake();
    HandlePendingSignal();
    if (TakeStop()) Suspend(c);
    if (c.keys != KeySource::kTerminal) return;
    // The signal pipe wakes the wait for a signal that arrives after the checks above.
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {SignalWakeFd(), POLLIN, 0}};
    const int r = poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;  // nothing to wait on: the report is out and the exit status says the rest
    }
    if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;  // the terminal is gone
    if ((p[0].revents & POLLIN) != 0 && !ReadTerminalKey().empty()) return;
  }
}

void AwaitKeyAfterReport() {
  Console& c = State();
  if (c.keys != KeySource::kTerminal || !c.stdout_is_terminal || !TextWorks(c)) return;
  // Keys typed ahead are dropped before the prompt shows, so that a key pressed once it is
  // there always counts.
  c.pending_key.clear();
  while (tcflush(STDIN_FILENO, TCIFLUSH) != 0) {
    if (errno != EINTR) break;  // the keys typed ahead stay; the wait below still works
  }
  ShowCursor(c);  // the cursor waits with the prompt, shown before it in the same batch
  c.model->Print("", After::kNewLine);
  c.model->Print("Press any key to return to system", After::kStay);
  if (SendPending() != 0 || !TextWorks(c)) return;
  WaitForKey(c);
  c.model->Print("", After::kNewLine);
  SendPending();
}

bool RestoreConsole() {
  Console& c = State();
  if (c.restored) return true;
  c.restored = true;
  bool ok = true;
  if (c.model && c.screen_fd >= 0 && c.terminal == TerminalState::kWorking) {
    try {
      c.model->PlaceCursor();
      ShowCursor(c);
      ok = SendPending() == 0;
    } catch (const std::bad_alloc&) {
      // No memory left for the move: the cursor is shown where it is.
      c.model->terminal_output().clear();
      ok = WriteAll(c.screen_fd, kShowCursor) == 0;
    }
  }
  if (LeaveRawMode(c) != 0) ok = false;
  if (c.own_screen_fd) {
    if (close(c.screen_fd) != 0 && errno != EINTR && c.terminal == TerminalState::kWorking) {
      ok = false;
    }
    c.own_screen_fd = false;
    c.screen_fd = -1;
    g_crash.screen_fd = -1;
  }
  return ok;
}

// A key that is ready now, taken whole; empty when there is none.
std::string ReadyKey(Console& c) {
  switch (c.keys) {
    case KeySource::kTerminal: {
      std::string key = ReadTerminalKey();
      // A slow terminal's answer to the cursor query is no key.
      if (c.late_report && ParseCursorReport(key)) {
        c.late_report = false;
        return {};
      }
      return key;
    }
    case KeySource::kStream:
      return PollStream();
    case KeySource::kNone:
      break;
  }
  return {};
}

int KeyFd() {
  return State().keys == KeySource::kNone ? -1 : STDIN_FILENO;
}

// Called once a wait found the keyboard readable. A terminal that hung up stays readable and
// gives nothing: it is taken for gone then, so that no wait watches it again.
bool KeyWaiting() {
  Console& c = State();
  if (c.pending_key.empty()) c.pending_key = ReadyKey(c);
  if (c.pending_key.empty() && c.keys == KeySource::kTerminal) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) < 0 && errno != EINTR) FailWithError(Operation::kConsole, 0, errno);
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) LoseTerminal(c);
  }
  return !c.pending_key.empty();
}

void SuspendConsole() {
  Suspend(State());
}

}  // namespace

void StartProgram(int argc, char** argv) {
  // Before anything is opened: no file may take the number of a closed standard stream.
  PrepareProcess();
  Console& c = State();
  for (int i = 1; i < argc; ++i) {
    if (i > 1) c.tail_typed += ' ';
    c.tail_typed += argv[i];
  }
  c.tail_typed.erase(0, std::min(c.tail_typed.find_first_not_of(' '), c.tail_typed.size()));
  c.tail_upper = c.tail_typed;
  for (char& ch : c.tail_upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }

  c.stdout_is_terminal = isatty(STDOUT_FILENO) == 1;
  // A terminal that understands no escape sequence (an editor's shell buffer, a log viewer)
  // gets none: the texts come as plain lines, as to a redirected output.
  const char* term = std::getenv("TERM");
  c.dumb = term != nullptr && std::string_view(term) == "dumb";
  if (c.dumb) {
    // No cursor moves, clearing or cursor query anywhere.
  } else if (c.stdout_is_terminal) {
    c.screen_fd = STDOUT_FILENO;
  } else {
    // Cursor moves and clearing act on the controlling terminal, when there is one.
    int fd;
    do {
      fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      c.screen_fd = fd;
      c.own_screen_fd = true;
    }
  }
  g_crash.screen_fd = c.screen_fd;

  ConsoleHooks hooks;
  hooks.flush = FlushConsole;
  hooks.restore = RestoreConsole;
  hooks.print_report = PrintReportLine;
  hooks.await_key = AwaitKeyAfterReport;
  hooks.key_fd = KeyFd;
  hooks.key_waiting = KeyWaiting;
  hooks.suspend = SuspendConsole;
  hooks.restore_at_crash = RestoreAtCrash;
  SetConsoleHooks(hooks);
  InstallSignalHandlers();
  if (isatty(STDIN_FILENO) == 1) {
    EnterRawMode(c);
  } else {
    c.keys = KeySource::kStream;
  }

  ScreenModel::Setup setup;
  setup.terminal = c.screen_fd >= 0;
  setup.text_on_terminal = TextOnTerminal(c);
  setup.text_stream = !setup.text_on_terminal;
  if (c.screen_fd >= 0) {
    if (const auto size = WindowSize(c.screen_fd)) std::tie(setup.rows, setup.columns) = *size;
    // Printing starts where the shell left the cursor; when the terminal does not say, the
    // last row is assumed, which scrolls rather than writes over anything.
    std::optional<std::pair<int, int>> at;
    if (c.keys == KeySource::kTerminal) {
      at = QueryCursor(c);
      c.late_report = !at;
    }
    setup.row = at ? at->first : setup.rows;
    setup.column = at ? at->second : 1;
  }
  c.model.emplace(setup);
  HideCursor(c);
}

std::string CommandTail() {
  return State().tail_upper;
}

std::string CommandTailAsTyped() {
  return State().tail_typed;
}

void ClearScreen() {
  Model().Clear();
}

void MoveCursor(int row, int column) {
  ScreenModel& model = Model();
  // Positions on the text screen the program is written for are legal even on a smaller
  // terminal, and are then kept on its edge.
  const int rows = std::max(model.rows(), kTextScreenRows);
  const int columns = std::max(model.columns(), kTextScreenColumns);
  if (row < 1 || column < 1 || row > rows || column > columns) {
    Fail(Message::kIllegalFunctionCall, Operation::kMoveCursor, 0, 0);
  }
  model.Move(row, column);
}

void PrintText(std::string_view text, After after) {
  Model().Print(text, after);
  // Keep the buffer small when much is printed between polls.
  if (State().model->terminal_output().size() + State().model->stream_output().size() > 65536) {
    FlushConsole();
  }
}

std::string PollKey() {
  ServeSignals();
  Console& c = State();
  CheckResize();
  FlushConsole();
  if (!c.pending_key.empty()) return std::exchange(c.pending_key, {});
  return ReadyKey(c);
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

}  // namespace zeb::platform
