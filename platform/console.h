// Console and keyboard services: the command tail, the text screen with its print position,
// print zones and scrolling, a keyboard poll that never waits, and a wait for a key that a
// thread of the program can cut short.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/types.h"

namespace zeb::platform {

// Sets up the process and the console for this run: opens the null device on closed standard
// descriptors and sets aside the memory of the error report (before anything else is opened),
// takes the command tail, installs the signal handlers, puts a terminal keyboard into raw mode,
// asks the terminal where its cursor is, and hides the cursor with the first screen output.
// With TERM=dumb no escape sequence is ever written: the texts come as plain lines. Call once,
// before anything else.
void StartProgram(int argc, char** argv);

// The text typed after the program's name, leading blanks removed, a to z turned into A to Z.
std::string CommandTail();

// The same text with the letters as they were typed: every other byte stands where it stands in
// CommandTail(), so a position found in one holds for the other.
std::string CommandTailAsTyped();

// Blanks the whole screen; the print position goes to row 1, column 1.
void ClearScreen();

// Sets the print position (rows and columns from 1). Zero, or a value past the text screen,
// ends the program with "Illegal function call".
void MoveCursor(int row, int column);

// Writes a text at the print position, then moves on as `after` says.
void PrintText(std::string_view text, After after);

// Sends what was printed as far as the screen (or standard output) takes it now, without
// waiting for room; what it cannot take yet goes out first with a later send, and the end waits
// for it. True when nothing is held back: a display printed now is not queued behind older ones.
bool SendPrinted();

// True while the screen (or standard output) holds back what an earlier send could not write;
// it sends nothing.
bool DisplayHeldBack();

// Returns at once: an empty text when no key waits, else the key, taken whole (every byte of
// an escape sequence) and without echo. A terminal that went away gives no more keys, and the
// screen then stays dark: the run goes on.
std::string PollKey();

// What ends the run, as a service that may not end it gives it back: a signal that ends the run,
// or the failed step, for the report.
struct RunEnd {
  bool signal = false;
  Message message = Message::kIllegalFunctionCall;
  Operation operation = Operation::kRun;
  int file = 0;
  int error = 0;
};

// Ends the run as `end` says: by the signal that arrived, or with the report of the failed step.
[[noreturn]] void EndRun(const RunEnd& end);

// While one lives, the console's services end nothing: the first signal that ends the run or
// console that fails is kept, and AwaitKeyOrWake() and PollKey() return at once. For the main
// thread while threads of the caller work: it stops them, then passes the kept end to EndRun().
class HoldEnds {
 public:
  HoldEnds();
  ~HoldEnds();
  HoldEnds(const HoldEnds&) = delete;
  HoldEnds& operator=(const HoldEnds&) = delete;

  // True once an end is kept.
  bool kept() const;
  // Ends the hold; what it kept, if anything.
  std::optional<RunEnd> Release();
};

// Sends what was printed as SendPrinted() does, then waits until a key is waiting (true:
// PollKey() returns it), or until WakeKeyWait() is called, the screen has room for what it held
// back or anything else may have changed (false: the caller looks again). Signals are served
// meanwhile: one that ends the run ends it here. A wait that fails ends the program with the
// report. Under a HoldEnds, both are kept instead, and the wait returns false.
bool AwaitKeyOrWake();

// Wakes the wait of AwaitKeyOrWake(), now or when it next begins; from any thread.
void WakeKeyWait();

// Writes "zeb: NAME: " and `line` to standard error too, as one line, when standard error is
// another file than standard output (a terminal as standard output included; a log of both,
// `2>&1`, gets it once). NAME is `name` as typed. What the screen would show as "?" is "?" there
// too.
void AlsoOnStandardError(std::string_view name, std::string_view line);

// The decimal separator of the system's number format; "." when none is set.
std::string DecimalSeparator();

}  // namespace zeb::platform
