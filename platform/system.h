// What each operating system gives the shared services of platform/: the primitives they are
// built on, implemented once in platform/posix/ and once in platform/windows/. These do what the
// system does and say how it went; the shared services decide what that means (when to wait,
// what to report, how to end). None of them ends the program, except where it says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.h"
#include "platform/screen_ops.h"
#include "platform/types.h"

namespace zeb::platform::sys {

// ---- Handles and transfers ----------------------------------------------------------------

// A descriptor on POSIX, a HANDLE's value on Windows.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

enum class Status : std::uint8_t {
  kDone,         // every byte asked for was moved (for ReadSome: what was ready, at least one)
  kEnd,          // a read met the end first
  kWouldBlock,   // the other end can take or give nothing for now
  kInterrupted,  // a signal cut the call short: the caller decides whether to go on
  kFailed,       // the system refused; `error` says why
};

struct Transfer {
  std::size_t bytes = 0;  // moved before the status
  Status status = Status::kDone;
  int error = 0;  // the system's error number, for kFailed
};

// One read of what is ready, up to `size` bytes.
Transfer ReadSome(Handle handle, void* buffer, std::size_t size);

// Reads `size` bytes at byte `offset`, however many reads it takes. From any thread.
Transfer ReadAt(Handle handle, void* buffer, std::size_t size, std::int64_t offset);

// Writes all `size` bytes at the position, however many writes it takes: short writes go on, a
// write that takes nothing fails as a full disk. From any thread.
Transfer WriteAll(Handle handle, const void* data, std::size_t size);

// True, once per run, when a write that failed with `error` found the disk full while the old
// output's space was being freed in the background: that is done when this returns, and the
// write may be tried again. From any thread.
bool AwaitFreedSpace(int error);

// Closes the handle, which is gone whatever the result; 0, or the error number.
int Close(Handle handle);

// Waits until what was written to the handle is on the disk; 0, or the error number.
int FlushToDisk(Handle handle);

// Starts putting the `size` bytes written at `offset` on the disk, without waiting; 0, or the
// error number of a write-back that has failed already.
int StartWriteBack(Handle handle, std::int64_t offset, std::int64_t size);

// The error numbers of a read that met the end of a file before the bytes it was to hold, of a
// transfer on a file that is closed, of memory that ran out, and of a call a signal cut short.
int EndOfFileError();
int ClosedError();
int OutOfMemoryError();
int InterruptedError();

// The most bytes a write to a `kind` of file takes whole or not at all when it must wait for
// room; 0 when every write goes out whole.
std::size_t WholeWriteLimit(FileKind kind);

// ---- Files by name ------------------------------------------------------------------------

// A failed step, to be reported.
struct Failure {
  Message message;
  Operation operation;
  int file;
  int error;
};

// The files open now, by number (1 and 2; 0 is unused): what the steps on names compare with.
struct OpenFiles {
  Handle handle[3] = {kNoHandle, kNoHandle, kNoHandle};
};

struct Found {
  std::string name;  // empty when nothing matches
  std::optional<Failure> failure;
};
Found FindFile(std::string_view name);

std::optional<Failure> DeleteFile(std::string_view name, const OpenFiles& open);

struct Opened {
  Handle handle = kNoHandle;
  FileKind kind = FileKind::kRegular;
  std::optional<Failure> failure;  // the handle is closed then
};
Opened OpenInput(int file, std::string_view name, const OpenFiles& open);
Opened OpenOutput(int file, std::string_view name, const OpenFiles& open);

struct Length {
  std::int64_t bytes = 0;
  int error = 0;
};
Length FileLength(Handle handle);

// ---- The process --------------------------------------------------------------------------

// Makes the process safe to run, before it opens anything: a closed standard descriptor is
// opened on the null device, and the memory of the error report is set aside. Ends the process
// with the report when either cannot be had.
void PrepareProcess();

// The signals a program takes; what each one means is the program's own.
enum class Signals : std::uint8_t {
  kConsole,  // every signal that ends a process by default, the stop from outside, the continue
             // and the resize; a fault gives the console back and ends the process by its signal
  kBatch,    // the interrupt, the end and the hangup (on Windows: every control event)
};
// Installs the handlers of `signals`, for the whole run: each records what arrived and wakes the
// one wait; a call it cuts short comes back interrupted (EINTR, Status::kInterrupted), and is
// never made again by the system. A signal ignored when the program started stays ignored. Ends
// the process with the report when the wake-up cannot be had.
void InstallSignalHandlers(Signals signals);

// The first signal to arrive of those that end the run, or 0: news, which the layers above
// act on; no primitive does.
int PendingSignal();

struct Resumed {
  bool resumed = false;  // the process was stopped and has gone on: the screen is to be shown anew
  int error = 0;         // the console could not be taken again
};
// Serves a stop asked for from outside: the console is given back (its settings, its cursor),
// the process stops, and once continued the console is taken again as the run had it. After a
// stop that could not be seen coming, takes it again too. A system without such stops has
// nothing to serve.
Resumed ServeStop();

// Ends the process by `signal`, with that signal's own default action.
[[noreturn]] void EndBySignal(int signal);
// Ends the process with `status`; by the signal instead when one that ends the run has arrived
// (one that comes from here on waits).
[[noreturn]] void Exit(int status);

// The thread takes none of the signals that end or stop the run, which the main thread serves
// in its waits.
void LeaveSignalsToMainThread();
// Called first on each thread the program starts: leaves the signals to the main thread, and
// gives the thread room of its own for the crash restore, so that a fault on it, a stack
// overflow included, restores the console as one on the main thread does. Returns what
// EndThread() takes back (null when there is nothing to take back).
void* StartThread();
// Called last on such a thread, with what StartThread() returned.
void EndThread(void* started);

// Gives back the memory set aside for the report.
void ReleaseReportMemory();

// Writes to standard error: kDone, or how far it came (kInterrupted: a signal cut it short).
Transfer WriteStandardError(std::string_view text);
// True when standard error is another file than standard output (a terminal as standard output
// included): a script reads a report there whatever standard output is.
bool StandardErrorShowsReports();
// The line end of standard error.
std::string_view StandardErrorLineEnd();

// ---- The console --------------------------------------------------------------------------

struct ConsoleStart {
  ScreenSetup screen;
  std::string tail;  // the text typed after the program's name, as the system gives it
  int error = 0;     // a console that could not be set up, to be reported
};
// Takes the console for the run: the terminal or console window, a redirected standard output,
// the keyboard (in raw mode), the size and where the cursor is.
ConsoleStart StartConsole(int argc, char** argv);

// How a send meets a screen or standard output that has no room for it.
enum class Send : std::uint8_t {
  kWait,  // waits for room as long as it takes (a key or a signal that ends the run ends that)
  kNow,   // writes what goes now; the rest is held back, and goes out first with a later send
};
// Carries out `ops` on the screen, after what was held back, as `send` says. A screen that
// cannot be written ends for good and takes them as done: the display serves the run, it does
// not end it. 0, or the error number of a wait that failed or was cut short by a signal that
// ends the run.
int Show(const ScreenOps& ops, Send send);
// Writes text to a redirected standard output, as Show() does.
int WriteStream(std::string_view text, Send send);
// True while the screen or standard output holds back what a send could not write for want of
// room: Await() watches for that room, and the next send writes it first.
bool DisplayHeld();
// True while the texts still reach the user.
bool TextWorks();
// True when the screen shows the texts and keys come from its keyboard: a report there waits
// for a key.
bool KeysAtScreen();
// The screen's new size, once after it changed.
std::optional<std::pair<int, int>> TakeNewSize();

struct Key {
  std::string key;  // empty when none is ready
  int error = 0;
};
// A key that is ready now, taken whole, without waiting.
Key TakeKey();
// Drops the keys typed ahead.
void DropTypedAhead();

enum class Woken : std::uint8_t {
  kRoom,   // `room` can take bytes again, or has failed (the next write says how)
  kKey,    // the keyboard has something
  kOther,  // a signal, a Wake(), or nothing in particular
};
struct Wait {
  Woken woken = Woken::kOther;
  int error = 0;
};
// The one wait: for room in `room` (kNoHandle: none), for the keyboard, for a signal or for
// Wake(); and, while the display holds something back, for its room (kOther: the next send
// writes it). A wake-up that came while the screen waited for room ends it at once.
Wait Await(Handle room);
// Wakes Await(), now or when it next begins. From any thread.
void Wake();

// Begins the end of the run's use of the console: from here on, reading, writing or setting the
// terminal never stops the process, even when another job has it in the foreground (a read then
// fails, a write goes through; that job's settings are kept). Main thread.
void BeginConsoleEnd();
// Gives the terminal back its settings at the end, after what the screen holds back, sent as
// `send` says (kWait: for as long as the screen has after a key); 0, or the error number.
int ReleaseTerminal(Send send);
// Ends the use of the console at the end of the run; 0, or the error number.
int CloseConsole();

// The decimal separator of the system's number format.
std::string DecimalSeparator();

}  // namespace zeb::platform::sys
