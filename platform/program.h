// The process: signals, the error report that ends a failed run, and the end of the process.
// It sits above the pieces with rules of their own (names, errors, the screen model) and below
// the console and the files, which hand it what it needs to do at the end through ExitHooks;
// it never calls them by name.
#pragma once

#include <exception>
#include <string_view>

#include "platform/errors.h"

namespace zeb::platform {

// What the console and the files leave to the end of the process. Each owner sets its own
// members once, before anything can fail; a member left empty is skipped.
struct ConsoleHooks {
  // Sends pending screen output; a console that cannot be written ends the run with the report.
  void (*flush)() = nullptr;
  // Sends pending output, puts the cursor at the print position and shows it, and gives the
  // terminal back its settings. Safe to call more than once. False when the settings could not
  // be given back.
  bool (*restore)() = nullptr;
  // Prints the report line on a new line of its own. False when the console cannot be written.
  bool (*print_report)(std::string_view line) = nullptr;
  // At a terminal: "Press any key to return to system" and the wait for one key.
  void (*await_key)() = nullptr;
  // The descriptor that becomes readable when a key may be there, or -1 when no key will come:
  // a wait elsewhere watches it with its own descriptors.
  int (*key_fd)() = nullptr;
  // Takes in what is ready at key_fd(); true when it made a key, which PollKey() then returns.
  bool (*key_waiting)() = nullptr;
  // Gives the terminal back before the process stops (SIGTSTP), stops it, and takes the
  // terminal again once it is continued.
  void (*suspend)() = nullptr;
  // For a crash (SIGSEGV and the like): gives the terminal its settings back and shows the
  // cursor with async-signal-safe calls only, and only what was changed.
  void (*restore_at_crash)() = nullptr;
};
// The console's hooks as set, for a wait in the files layer (members may be empty).
const ConsoleHooks& InstalledConsoleHooks();
void SetConsoleHooks(const ConsoleHooks& hooks);

// Closes every open file without reporting, for a run that already failed or was ended by a
// signal. Returns false when a close failed.
void SetCloseFilesHook(bool (*close_files)());

// Makes the process safe to run, before it opens anything: a standard descriptor (0, 1, 2) that
// is closed is opened on the null device, so no file opened later can take its number; and the
// memory a run needs is made sure of, so that a lack of it is reported before any file is
// touched. Ends the process with the report when either cannot be had.
void PrepareProcess();

// Installs the handlers for every signal that ends a process by default and can be caught:
// SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM,
// SIGPROF, SIGIO, SIGPWR, SIGSTKFLT and the real-time signals are recorded and end the run by
// the normal path; the faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) give
// the terminal back through ConsoleHooks::restore_at_crash and end the process by the signal
// at once. Also SIGTSTP and SIGWINCH; SIGXFSZ is ignored, so a write past a file size limit
// fails with EFBIG. A signal ignored at start stays ignored.
void InstallSignalHandlers();

// True once a terminating signal has arrived.
bool SignalArrived();

// A descriptor that becomes readable when a signal arrives (the handlers write to it), so a
// wait that watches it with its own descriptors cannot miss a signal between the check and the
// wait. Valid after InstallSignalHandlers(); -1 before.
int SignalWakeFd();

// Takes out what the signal handlers wrote to SignalWakeFd(); call after the wait has woken.
void DrainSignalWake();

// True once the process is on its way out (restoring the console, ending by a signal).
bool Exiting();

// When a terminating signal has arrived: closes the files, restores the console and ends the
// process by that signal. Returns when none has.
void HandlePendingSignal();

// True once after each SIGTSTP: the console is to be given back before the process stops.
bool TakeStop();

// For a wait outside the console, after it woke: ends the process by a terminating signal that
// has arrived, and serves a SIGTSTP (the console is given back, the process stops, and takes
// it again when continued).
void ServeSignals();

// Stops the process as SIGTSTP does by default; returns once it is continued.
void StopProcess();

// True once, after each change of the terminal's size.
bool TakeResize();

// Prints the error report, closes every file, restores the console and ends with status 255.
[[noreturn]] void Fail(Message message, Operation operation, int file, int err);

// Fail() with the message that MessageFor() gives for the system error `err`.
[[noreturn]] void FailWithError(Operation operation, int file, int err);

// Flushes and restores the console and ends the process with `status`. A console that cannot
// be written or restored turns status 0 into the report's 255. A terminating signal that
// arrives on the way ends the process by that signal.
[[noreturn]] void ExitProcess(int status);

// For the outermost catch: reports the exception that ended the run and ends with status 255.
// Memory that ran out is "Too many files" with the address 0000:000C (ENOMEM); anything else
// is a fault of the program itself, "Illegal function call".
[[noreturn]] void FailForException(const std::exception_ptr& error);

}  // namespace zeb::platform
