// What the shared services of platform/ give each other: the console's part of a report and of
// the end, the files' close for a run that failed or was ended by a signal, and the serving of
// signals. Not for the converter, which uses console.h and files.h.
#pragma once

#include <string>
#include <string_view>

#include "platform/system.h"

namespace zeb::platform {

// Sends what was printed; a console that cannot be written ends the run with the report.
void FlushScreen();
// The one wait of the program, for room in `room` (sys::kNoHandle: none), a key, a signal or a
// wake-up: sends what was printed, serves signals before and after, and takes in a key that is
// there (kKey: PollKey() returns it). A wait that fails says so with its error number.
sys::Wait AwaitEvent(sys::Handle room);
// Forgets a key that a wait took in, for a run that stops on it.
void DropPendingKey();
// Prints the report line on a line of its own. False when the texts no longer reach the user.
bool PrintReportLine(std::string_view line);
// At a terminal: "Press any key to return to system" and the wait for one key.
void AwaitKeyAfterReport();
// Puts the cursor at the print position and shows it, and gives the terminal back its settings.
// Safe to call more than once. False when that could not be done.
bool RestoreConsole();
// Gives the console back before a stop from outside, stops, and takes it again when continued;
// after a stop it could not see coming, takes it again.
void ServeStopAndContinue();

// The names that a report's line on standard error gives, as typed: the one the step under way
// (a find, a delete, an open) works on, for as long as a NameStep lives, and the one each file
// (1 or 2) was opened by, for the later reports on that file.
class NameStep {
 public:
  explicit NameStep(std::string_view name);
  ~NameStep();
  NameStep(const NameStep&) = delete;
  NameStep& operator=(const NameStep&) = delete;
};
void NameFile(int file, std::string_view name);
// "zeb: NAME: ", NAME shown as the screen shows it, with "?" for a control.
std::string ErrorLinePrefix(std::string_view name);

// Closes every open file without reporting, for a run that has failed or was ended by a signal.
// A read or write in progress on another thread is let finish first. False when a close failed.
bool CloseFilesQuietly();

// True while a HoldEnds lives: a signal that ends the run is kept for its owner, not served.
bool EndsHeld();
// Ends the run by a signal that has arrived; serves a stop and a continue. Returns otherwise.
void ServeSignals();
// Ends the run by a signal that has arrived: the files closed, the console given back, and the
// process ended by that signal. Returns when none has, or while EndsHeld().
void HandlePendingSignal();
// After a call that a signal cut short: the one place that decides what that means. Ends the run
// by a signal that ends it (as HandlePendingSignal() does); true when the call is to be made
// again (no such signal came), false when one is held for its owner or the end is under way.
bool GoOnAfterSignal();
// Writes `text` to standard error, going on after a signal that does not end the run. False when
// it could not.
bool WriteToStandardError(std::string_view text);
// Sends what was printed, gives the console back and ends the process with `status`. A console
// that cannot be given back turns status 0 into 255. A signal that arrives on the way ends the
// process by that signal.
[[noreturn]] void ExitProcess(int status);

}  // namespace zeb::platform
