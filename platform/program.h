// What the console, the file services and the program end share inside the platform layer.
#pragma once

#include <string_view>

namespace zeb::platform {

// Sends pending screen output, puts the cursor at the print position and shows it, and gives
// the terminal back the settings it had. Safe to call more than once.
// Returns false when the terminal could not be given back its settings.
bool RestoreConsole();

// Prints the report line of a failure on a new line of its own, as text of the screen.
// Returns false when the console itself cannot be written.
bool PrintReportLine(std::string_view line);

// When standard input and output are both a terminal: a new line, "Press any key to return to
// system", then waits for one key after discarding the keys typed ahead.
void AwaitKeyAfterReport();

// Closes every open file without reporting: used on the way out of a run that already failed
// or was ended by a signal. Returns false when a close failed.
bool CloseFilesOnExit();

// Installs the handlers for SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE and SIGWINCH.
void InstallSignalHandlers();

// When a terminating signal has arrived: closes the files, restores the terminal and ends the
// process by that signal. Returns when none has.
void HandlePendingSignal();

// True once a terminating signal has arrived.
bool SignalArrived();

// True once the process is on its way out (restoring the console, ending by a signal).
bool Exiting();

// Sends the pending screen output; a console that cannot be written ends the program with the
// report (exit status 255).
void FlushConsole();

// True once after each SIGTSTP: the console is to be given back before the process stops.
bool TakeStop();

// Stops the process as SIGTSTP does by default; returns once it is continued.
void StopProcess();

// True once, after each change of the terminal's size.
bool TakeResize();

// Ends the process at once with `status` after the console has been restored.
[[noreturn]] void ExitProcess(int status);

}  // namespace zeb::platform
