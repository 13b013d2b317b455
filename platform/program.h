// The process: standard descriptors, memory, signals, and the end of the process. Each system
// has its own implementation (platform/posix/program.cpp, platform/windows/program.cpp). It
// sits above the pieces with rules of their own (names, errors, the hooks) and below the
// failure report and the console and files, which hand it what it needs to do at the end
// through the hooks; it never calls them by name.
#pragma once

#include <functional>
#include <string_view>

#include "platform/errors.h"
#include "platform/hooks.h"

namespace zeb::platform {

// Makes the process safe to run, before it opens anything: a standard descriptor (0, 1, 2) that
// is closed is opened on the null device, so no file opened later can take its number; and the
// memory a run needs is made sure of, so that a lack of it is reported before any file is
// touched. Ends the process with the report on standard error when either cannot be had.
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

// Takes out everything waiting in `fd`, the reading end of a wake-up pipe of the program's own
// (one that never blocks).
void DrainWakePipe(int fd);

// Starts a thread of the program's own by calling `start`, with the signals that end or stop
// the run blocked for it, so that they reach the main thread, which serves them. The faults stay
// open: their handler gives the terminal back in whichever thread faults. Returns what `start`
// returns, or false when the signals could not be blocked (nothing is started then).
bool StartThreadLeavingSignalsToMain(const std::function<bool()>& start);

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

// Flushes and restores the console and ends the process with `status`. A console that cannot
// be written or restored turns status 0 into the report's 255. A terminating signal that
// arrives on the way ends the process by that signal.
[[noreturn]] void ExitProcess(int status);

// For the failure report, whatever the system.
// The console given back for good (the process is on its way out). False when it could not be.
bool RestoreConsoleForExit();
// Writes the report line to standard error on a line of its own: the last resort when the
// console cannot show it.
void WriteReportToStandardError(std::string_view line);
// Gives back the memory set aside for the report, for a run whose memory ran out.
void ReleaseReportMemory();
// The system's error number for memory that ran out.
int OutOfMemoryError();

}  // namespace zeb::platform
