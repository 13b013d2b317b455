// What the pieces of the Windows layer give each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"
#include "platform/windows/win.h"

namespace zeb::platform::windows {

inline HANDLE ToHandle(sys::Handle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

inline sys::Handle FromHandle(HANDLE handle) {
  return reinterpret_cast<sys::Handle>(handle);
}

// The error of the last call that failed, with memory that ran out given one number however
// the call said so (ERROR_OUTOFMEMORY and ERROR_NOT_ENOUGH_MEMORY): the report of a run that ran
// out of memory is the same whichever call ran out.
int LastError();
int SameErrorForMemory(DWORD error);

// The identity of the file `h` (the volume's serial number and the file's 128-bit id where its
// file system gives one, else its 64-bit index), and its attributes when `attributes` is given.
// Returns 0, or the error number.
int IdentityOf(HANDLE h, Identity& id, DWORD* attributes = nullptr);

// True when `a` and `b` are known to be one file. An id of zeros only (a volume that gives every
// file the index 0, as some network redirectors do) names no file: it is the same as none, and
// whether an output is an input open here then rests on the input being held without delete
// sharing (its delete, rename or replace fails while it is open).
inline bool IsSameFile(const Identity& a, const Identity& b) {
  return a.Known() && a == b;
}

// A blocking call that a console control event (Ctrl-Break, closing the window) must be able
// to cut short, on the main thread or a lane: while one lives, the control handler cancels the
// thread's synchronous I/O and the I/O on `io` again and again until it ends, so that a cancel
// that comes just before the call starts is not lost. `Interrupted()` is true when a control
// event came before the call began: the call is then not to be made (in zeb; zeb-batch makes its
// calls after one).
class CancellableCall {
 public:
  explicit CancellableCall(HANDLE io = nullptr);
  ~CancellableCall();
  CancellableCall(const CancellableCall&) = delete;
  CancellableCall& operator=(const CancellableCall&) = delete;

  bool Interrupted() const;

 private:
  int slot_;  // the thread's place among the calls the handler cuts short; -1 for none
};

// The console as the run uses it: kept by console.cpp, shown on by screen.cpp, its keys read
// by keys.cpp, waited on by wait.cpp.
enum class KeySource {
  kConsole,  // standard input is the console's keyboard
  kPipe,     // a pipe: a byte that is ready is a key
  kFile,     // a file: its next byte is a key
  kNone,     // no key will come (the input has ended, is a device, or is missing)
};

struct Console {
  HANDLE out = nullptr;
  HANDLE in = nullptr;
  // Where the screen's changes go: standard output when it is the console, else the console's
  // own screen (CONOUT$) when the process has a console; null for none.
  HANDLE screen = nullptr;
  bool out_is_console = false;  // the texts are shown on the screen
  // Written by the display writer too (display.cpp), read by the main thread.
  std::atomic<bool> out_missing{false};     // no standard output at all: the texts go nowhere
  std::atomic<bool> console_failed{false};  // a console call failed: nothing more goes to it
  std::atomic<bool> stream_failed{false};   // a write to the redirected standard output failed
  KeySource keys = KeySource::kNone;
  DWORD saved_in_mode = 0;
  DWORD raw_in_mode = 0;
  bool raw = false;
  CONSOLE_CURSOR_INFO cursor{};  // as the run found it: its size is kept
  std::atomic<bool> cursor_hidden{false};
  SMALL_RECT window{};  // the visible part of the screen buffer: the program's screen
  WORD attributes = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
  int row = 1, column = 1;  // where the next text goes, in the window, from 1
  COORD placed{-1, -1};     // where the console's cursor was put last
  bool resized = false;     // the buffer's size changed: the window is read anew
  wchar_t high_surrogate = 0;
};

// Never destroyed: threads of the program may still run while the process ends.
Console& TheConsole();

// The window's size, and the place in the buffer of a row and column of the window, from 1.
int Rows(const Console& c);
int Columns(const Console& c);
COORD At(const Console& c, int row, int column);
// Takes the console's window: its place in the buffer, its size, the colours of new cells.
int ReadWindow(Console& c, CONSOLE_SCREEN_BUFFER_INFO* info_out = nullptr);

// ---- screen.cpp, console.cpp: the display's calls, which may wait inside the call ----------

// Carries out `ops` on the console's screen; a call that fails ends the display for good.
void ShowNow(const ScreenOps& ops);
// Writes `text` to a redirected standard output; a write that fails ends it for good. 0, or the
// error number of a write that a control event cut short.
int WriteTextNow(std::string_view text);

// ---- display.cpp: the display's writer ---------------------------------------------------

// True while the display's writer has something to show or is showing it: the screen's and the
// standard output's state (the window, the cursor) is its own meanwhile.
bool DisplayBusy();
// Waits, through the one wait, until the display's writer has shown everything; a key or a
// control event ends the wait first. 0, or the error number of the wait.
int AwaitDisplay();

// Sets up the restore of the console at a fault (crash.cpp).
void InstallCrashRestore();

// How long a control handler waits for the program to end the process itself at `event`, in
// milliseconds: a little less than Windows allows before it ends the process (5 s for a closing
// window, 20 s for a logoff or a shutdown), so that the handler returns on its own; 0 for Ctrl-C
// and Ctrl-Break, after which the process goes on.
DWORD ControlWaitLimit(DWORD event);

// The event that wakes the program's one wait: set by Wake(), by the control handler and by
// nothing else. Null before the handlers are installed.
HANDLE WakeEvent();

// The text after the program's name in `line`, a command line as Windows gives it
// (GetCommandLineW): the program's name is skipped by the rule for the first argument (quotes
// group, blanks and TABs end it, nothing else is special), and so are the blanks and TABs after
// it; the rest stands as typed.
std::wstring_view TailAfterProgramName(std::wstring_view line);

// The arguments after the program's name in `line` (GetCommandLineW), split as the C runtime
// splits them: blanks and TABs between arguments; quotes group and are dropped; 2n backslashes
// before a quote give n and the quote groups, 2n+1 give n and a quote; other backslashes are
// plain; two quotes inside quotes give one. The program's name goes by TailAfterProgramName.
std::vector<std::wstring> SplitArguments(std::wstring_view line);

}  // namespace zeb::platform::windows
