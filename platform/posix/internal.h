// What the files of the POSIX layer give each other.
#pragma once

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system.h"

namespace zeb::platform::posix {

// ---- io.cpp: the primitives --------------------------------------------------------------

// Runs `call` again while it fails with EINTR: for a call that waits for no other program (a
// step on a name, a look, a flush), which a signal only cuts short; the caller's next look
// serves the signal. Returns what the last call returned, errno as it left it.
template <typename Call>
auto Retry(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// True when the error says the terminal is gone (a hangup): nothing more can go to it.
inline bool IsLost(int error) {
  return error == EIO || error == ENXIO;
}

// ---- wait.cpp: the one wait --------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Makes the wake-up pipe; 0, or the error number.
int MakeWakePipe();
// Puts a wake-up in the pipe from a signal handler: async-signal-safe, errno kept.
void WakeFromHandler();

// What one wait saw: the poll events of the descriptors it watched.
struct Seen {
  short input = 0;         // of `input_fd`
  short room = 0;          // of `room_fd`
  short display = 0;       // of `display_fd`
  bool woken = false;      // a wake-up came (a signal, or Wake() from a thread)
  bool signalled = false;  // of them, one from a signal handler
  int error = 0;           // the wait itself failed: its error number
};

// The one wait: until `input_fd` has input, `room_fd` or `display_fd` has room (-1: not
// watched), a wake-up comes or `deadline` passes. The only reader of the wake-up pipe: a wake-up
// taken here is kept for the next TakeWakeUp(), so a wait for room on the screen never eats the
// lanes' wake-up.
Seen WaitFor(int input_fd, int room_fd, Clock::time_point deadline = Clock::time_point::max(),
             int display_fd = -1);
// The reading end of the wake-up pipe, for zeb-batch's waits: read by no one there, it is ready
// from the first signal on.
int WakeUpFd();
// True once after a wake-up came in any wait.
bool TakeWakeUp();
// True once after a signal handler's wake-up came in any wait, unless TakeWakeUp() took it.
bool TakeSignalWakeUp();
// Waits until `fd` has input or `deadline` passes (a short wait, for the rest of what a terminal
// sends); wake-ups meanwhile, a signal's too, are kept for the next wait, which serves them. True
// when there is input (or a hangup to read).
bool InputBefore(int fd, Clock::time_point deadline, int& error);

// ---- io.cpp: a write that waits for room -------------------------------------------------

// How long writes may wait for room on a descriptor that does not block: without a limit, or
// `room` from the first wait on, for that write and every later one that shares the limit.
struct RoomLimit {
  std::optional<Clock::duration> room;
  std::optional<Clock::time_point> until;  // set at the first wait
};
// Writes all of `text` to `fd`; when `fd` does not block (another program shares it and set
// O_NONBLOCK) and is full, waits for room as a blocking write would, within `limit`. kDone when
// all of it went; kInterrupted when a signal cut the write or the wait short.
sys::Transfer WriteWhole(int fd, std::string_view text, RoomLimit& limit);
// Sends `data` to the socket `fd` without waiting for room, whether or not its description
// blocks (which another program may share, and which a socket cannot be opened anew as): what
// it took, kWouldBlock when the rest finds none. Nothing when `fd` is no socket.
std::optional<sys::Transfer> SendToSocket(int fd, std::string_view data);

// ---- process.cpp: signals ----------------------------------------------------------------

// Sets `handler` for `sig`, without SA_RESTART: a blocked call returns EINTR, so a signal is
// noticed at once.
void Install(int sig, void (*handler)(int), int flags = 0);
// Sets `handler` for `sig` as Install() does, unless `sig` was ignored when the program started
// (nohup ignores SIGHUP, a shell without job control SIGTSTP, a background job SIGINT): it
// stays ignored. One call per signal, which also returns the old action; SIG_IGN is put back
// when that was it, so the caller blocks the signals meanwhile (one that came in between is
// dropped then).
void InstallUnlessIgnored(int sig, void (*handler)(int), int flags = 0);

// True once after each change of the terminal's size (SIGWINCH); NoteResized() makes the size be
// read anew as after one.
bool TakeResized();
void NoteResized();
// True once after a stop was asked for from outside (SIGTSTP); and once after the process was
// continued after any stop.
bool TakeStopRequest();
bool TakeContinued();
// True while a continue has come that the run has not yet served.
bool ContinuePending();
// Stops the process as SIGTSTP does by default; returns once it is continued.
void StopProcess();

// ---- console.cpp: the terminal -----------------------------------------------------------

enum class KeySource {
  kTerminal,  // standard input is a terminal in raw mode
  kStream,    // standard input is a file or a pipe: a byte that is ready is a key
  kNone,      // no key will come (the input has ended or cannot be read)
};

// The terminal and the redirected standard output, kept apart: either may fail or go away
// while the other still works.
struct Terminal {
  bool stdout_is_terminal = false;
  int screen_fd = -1;  // where the screen's changes go; -1 without a terminal (or TERM=dumb)
  bool own_screen_fd = false;
  int stream_fd = STDOUT_FILENO;  // where the texts of a redirected standard output go
  bool own_stream_fd = false;
  bool screen_ended = false;  // a write to it failed: nothing more goes to it
  bool lost = false;          // hung up or gone (EIO, ENXIO): no screen, no keys from it
  bool stream_ended = false;  // a write to the redirected standard output failed
  bool handed_over = false;   // given to the shell at a stop, and not yet taken again
  bool ending = false;        // the end of the run has begun (BeginConsoleEnd)
  KeySource keys = KeySource::kNone;
  bool raw = false;
  termios saved{};           // the settings to give back
  termios raw_settings{};    // the settings of the run
  bool late_report = false;  // the terminal did not say in time where its cursor is
  std::string late_part;     // the part of that answer that came in time
  std::string screen_out;    // the screen's bytes not yet written: a key cut the wait short
  std::string stream_out;    // the same for the redirected standard output
  // Once a key is taken (it stops the run), the screen has until then to take what is left.
  std::optional<std::chrono::steady_clock::time_point> room_until;
};

// The one terminal of the run; never destroyed, as threads may still run while the process ends.
Terminal& TheTerminal();
// The terminal went away: nothing more is written to it or read from it, and there are no
// settings left to give back. The conversion goes on.
void LoseTerminal(Terminal& t);
// True unless the terminal has another process group in its foreground. Async-signal-safe.
bool InForeground();
// Takes the settings as they are now as the ones to give back, and sets raw mode; gives them
// back. 0, or the error number.
int EnterRawMode(Terminal& t);
int LeaveRawMode(Terminal& t);
// The terminal's size in rows and columns, when it says.
std::optional<std::pair<int, int>> WindowSize(int fd);

// ---- screen.cpp ----------------------------------------------------------------------------

// How long the screen may still take to show what is left once a key has stopped the run: a
// screen that only blocks (output stopped, a pane no one reads) then ends, and the run with it.
constexpr std::chrono::seconds kRoomAfterKey{2};

// What a write that waits for room came to.
struct Sent {
  std::size_t bytes = 0;  // written
  int error = 0;          // of the write; EINTR when a signal cut it or its wait short;
                          // ETIMEDOUT when the room did not come in time after a key
  int wait_error = 0;     // of the wait itself
  bool key = false;       // a key came first: the rest is not written, and the key waits
};
// Writes `data` to the terminal or standard output `fd`, waiting for room when it does not take
// it at once. With `watch_keys`, a key that comes while it waits ends the wait (until a key is
// taken; then the room has until `room_until`).
Sent WriteAllWaiting(int fd, std::string_view data, bool watch_keys);
// Writes as much of `data` to `fd` as it takes now, never waiting: kWouldBlock with the bytes
// written when it has no room for the rest. A description that is not non-blocking (the shell's,
// which is never made so) is written only when poll finds room, PIPE_BUF bytes at a time.
sys::Transfer WriteReady(int fd, std::string_view data);
// WriteReady() as a Sent: no room for the rest is no error.
Sent WriteWhatGoes(int fd, std::string_view data);
// Writes what a key left unwritten on the screen and standard output, at the end, as `send` says:
// kWait has until `room_until` (from now, when no key was taken).
void SendWhatIsLeft(sys::Send send);
// The screen's or standard output's descriptor while it holds back bytes that found no room,
// the screen's first; -1 when neither does.
int HeldDisplay();
// A descriptor of the run's own, non-blocking, on the terminal or pipe that `fd` is open on, so
// that a wait for its room can watch the keyboard; `fd` itself when there is no need or no way.
int OwnNonBlocking(int fd);

// ---- keys.cpp ------------------------------------------------------------------------------

// How long a terminal may take to report where its cursor is before it counts as late.
constexpr std::chrono::milliseconds kCursorReportWait{250};
// How long the rest of a cursor report may take in all once its "ESC [" came: a slow link's.
constexpr std::chrono::milliseconds kReportRestWait{2000};

struct Report {
  std::size_t length = 0;  // 0 when `text` does not begin with a whole report
  bool prefix = false;     // `text` is the beginning of one, not yet whole
  int row = 0, column = 0;
};
// Reads a terminal's cursor position report, "ESC [ row ; column R", at the start of `text`.
Report ReadReport(std::string_view text);
// Reads what the terminal has ready, at most 64 bytes, onto `out`. 0, or the error number.
int ReadReady(Terminal& t, std::string& out);

// ---- crash.cpp -----------------------------------------------------------------------------

// What the crash handler is to undo, told as it changes.
void CrashKnowsSettings(const termios& saved);
void CrashKnowsRaw(bool raw);
void CrashKnowsScreen(int fd, bool text_on_screen);
void CrashKnowsCursorHidden(bool hidden);
bool CursorHidden();
// Installs the handler of the faults, on a stack of its own.
void InstallCrashHandler();
// The signals of a fault, which every thread still takes.
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// ---- environment.cpp -----------------------------------------------------------------------

// The text typed after the program's name, as the shell passed it.
std::string CommandTail(int argc, char** argv);

// ---- find_delete.cpp and open.cpp ----------------------------------------------------------

// True when the two are one file: the same device and inode.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file number (1 or 2) of the open file that is `file`, or 0. A failed look at an open file
// gives its number, with the error number in `error`.
int OpenFileThatIs(const sys::OpenFiles& open, const struct stat& file, int& error);

// Takes the lock that keeps two runs apart on `fd`, held until it is closed: an open file
// description lock (F_OFD_SETLK) on the whole file, a write lock when `fd` may be written, else
// a read lock. Either meets the write lock a run holds on the output it writes; a reader's
// flock() is another kind of lock and meets neither. Returns 0, EWOULDBLOCK when another
// program holds a lock in the way, or the error number.
int LockAgainstOtherRuns(int fd);

// Who the file `st` describes is.
inline Identity IdentityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0};
}

// The folders from `folder` (an O_PATH descriptor) up to "/", itself first.
std::vector<Identity> FoldersUpFrom(int folder);
// Keeps the folders open file number `file` lies in, for OpenFileSeenThroughAnOverlay().
void RememberFoldersOf(int file, std::vector<Identity> folders);
// The number (1 or 2) of an open file that may be a file in `folder` seen through an overlay
// (one lies in a layer of the overlay the other is on), or 0.
int OpenFileSeenThroughAnOverlay(const sys::OpenFiles& open, int folder);

// A descriptor kept in reserve between the delete of the old output and the create of the new
// one, so that the create cannot run out of descriptors after the old file is gone.
void KeepSpareDescriptor(int fd);
void ReleaseSpareDescriptor();

// True when zeb-batch found standard input closed at its start (before the null device took
// its place): it holds no data and no list, a failure.
bool StandardInputWasClosed();
// True when zeb-batch found standard output closed at its start (before the null device took
// its place): what is written there is lost, a failure.
bool StandardOutputWasClosed();
// Where zeb-batch writes to standard output (OwnNonBlocking() of it).
int BatchOutput();
// Writes zeb-batch's lines to `fd`, waiting for room as long as it takes; once a signal stops the
// batch, for a while only. 0, or the error number (EINTR: no room came in that while).
int WriteLines(int fd, std::string_view text);

}  // namespace zeb::platform::posix
