// Taking and giving back the console on Windows: the keyboard's raw mode, the window's size
// and where the cursor is, the console's screen when standard output is redirected, and the
// texts written to a redirected standard output. The console and a redirected standard output
// are kept apart: either may fail while the other still works.
#include <algorithm>
#include <string>
#include <utility>

#include "platform/system.h"
#include "platform/windows/internal.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform {

namespace {

using windows::Console;
using windows::KeySource;
using windows::LastError;
using windows::ReadWindow;

// False for a standard handle that is missing (closed before the start, or never given).
bool Usable(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() != ERROR_INVALID_HANDLE;
}

// The keyboard in the console's raw form: no line editing, no echo, and Ctrl-C a key like any
// other. Keys typed before the run do not stop it.
int TakeKeyboard(Console& c) {
  c.raw_in_mode = c.saved_in_mode;
  c.raw_in_mode &= ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT |
                                       ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT);
  // A change of the buffer's size comes as an event among the keys.
  c.raw_in_mode |= ENABLE_WINDOW_INPUT;
  if (!SetConsoleMode(c.in, c.raw_in_mode)) return LastError();
  c.raw = true;
  c.keys = KeySource::kConsole;
  if (!FlushConsoleInputBuffer(c.in)) return LastError();
  return 0;
}

// The console's own screen (CONOUT$), opened for the screen's changes; null when the process
// has no console.
HANDLE OpenConsoleScreen() {
  const HANDLE h =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) return h;
  (void)CloseHandle(h);  // no console: nothing was done through it
  return nullptr;
}

}  // namespace

namespace windows {

Console& TheConsole() {
  static Console* const console = new Console;
  return *console;
}

int Rows(const Console& c) {
  return c.window.Bottom - c.window.Top + 1;
}

int Columns(const Console& c) {
  return c.window.Right - c.window.Left + 1;
}

COORD At(const Console& c, int row, int column) {
  return COORD{static_cast<SHORT>(c.window.Left + std::clamp(column, 1, Columns(c)) - 1),
               static_cast<SHORT>(c.window.Top + std::clamp(row, 1, Rows(c)) - 1)};
}

int ReadWindow(Console& c, CONSOLE_SCREEN_BUFFER_INFO* info_out) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(c.screen, &info)) return LastError();
  c.window = info.srWindow;
  c.attributes = info.wAttributes;
  if (info_out != nullptr) *info_out = info;
  return 0;
}

}  // namespace windows

namespace sys {

// The names come from the wide command line as typed, not from `argv`: its arguments lost the
// blanks between them, and their characters went through the ANSI code page.
ConsoleStart StartConsole(int, char**) {
  Console& c = windows::TheConsole();
  ConsoleStart start;
  start.tail = ToUtf8(windows::TailAfterProgramName(GetCommandLineW()));

  c.out = GetStdHandle(STD_OUTPUT_HANDLE);
  c.in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // A missing standard output or input is no failure: the texts go nowhere, no key comes.
  c.out_missing = !Usable(c.out);
  c.out_is_console = !c.out_missing && GetConsoleMode(c.out, &mode);
  if (Usable(c.in) && GetConsoleMode(c.in, &c.saved_in_mode)) {
    start.error = TakeKeyboard(c);
  } else if (Usable(c.in)) {
    switch (GetFileType(c.in)) {
      case FILE_TYPE_PIPE:
        c.keys = KeySource::kPipe;
        break;
      case FILE_TYPE_DISK:
        c.keys = KeySource::kFile;
        break;
      default:
        // NUL, a serial line or something unknown: it could not be read without waiting.
        c.keys = KeySource::kNone;
        break;
    }
  }

  if (c.out_is_console) {
    c.screen = c.out;
  } else {
    // Cursor moves and clearing act on the console's screen when standard output is
    // redirected, as long as the process has a console.
    c.screen = OpenConsoleScreen();
  }
  ScreenSetup& setup = start.screen;
  setup.text_on_screen = c.out_is_console;
  setup.text_stream = !c.out_is_console;
  if (c.screen != nullptr) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    int err = ReadWindow(c, &info);
    if (err == 0 && !GetConsoleCursorInfo(c.screen, &c.cursor)) err = LastError();
    if (err != 0 && !c.out_is_console) {
      // A console's screen that cannot be used is none, as a terminal that cannot be opened.
      (void)CloseHandle(c.screen);
      c.screen = nullptr;
      return start;
    }
    if (err != 0) {
      if (start.error == 0) start.error = err;
      c.console_failed = true;
      return start;
    }
    setup.screen = true;
    setup.rows = Rows(c);
    setup.columns = Columns(c);
    // Printing starts where the command prompt left the cursor.
    setup.row = std::clamp(info.dwCursorPosition.Y - c.window.Top + 1, 1, setup.rows);
    setup.column = std::clamp(info.dwCursorPosition.X - c.window.Left + 1, 1, setup.columns);
    c.row = setup.row;
    c.column = setup.column;
  }
  return start;
}

}  // namespace sys

namespace windows {

int WriteTextNow(std::string_view text) {
  using sys::Status;
  Console& c = TheConsole();
  if (c.out_missing || !sys::TextWorks()) return 0;
  const sys::Transfer t = sys::WriteAll(FromHandle(c.out), text.data(), text.size());
  switch (t.status) {
    case Status::kDone:
      return 0;
    case Status::kInterrupted:
      return t.error;  // the control event is served by the caller
    case Status::kWouldBlock:
    case Status::kEnd:
    case Status::kFailed:
      break;
  }
  // A standard output handle that was never there (closed before the start): the texts go
  // nowhere from now on, as they would to a closed descriptor on other systems.
  if (t.error == ERROR_INVALID_HANDLE) {
    c.out_missing = true;
    return 0;
  }
  // Any other failure (a pipe whose reader left: ERROR_NO_DATA, ERROR_BROKEN_PIPE) ends the
  // display for good, not the run.
  c.stream_failed = true;
  return 0;
}

}  // namespace windows

namespace sys {

bool TextWorks() {
  const Console& c = windows::TheConsole();
  if (c.out_is_console) return !c.console_failed;
  return !c.out_missing && !c.stream_failed;
}

bool KeysAtScreen() {
  const Console& c = windows::TheConsole();
  return c.keys == KeySource::kConsole && c.out_is_console && !c.console_failed;
}

std::optional<std::pair<int, int>> TakeNewSize() {
  Console& c = windows::TheConsole();
  // The window is the display writer's while it shows something: read once it is done.
  if (!c.resized || c.screen == nullptr || c.console_failed || windows::DisplayBusy()) {
    return std::nullopt;
  }
  c.resized = false;
  if (const int err = ReadWindow(c); err != 0) return std::nullopt;  // the next call says why
  c.placed = {-1, -1};
  return std::pair{Rows(c), Columns(c)};
}

// A console stops no process that uses it.
void BeginConsoleEnd() {}

int ReleaseTerminal(Send send) {
  Console& c = windows::TheConsole();
  // What the display's writer still has goes out first, while the keyboard is still the run's.
  if (const int err = windows::AwaitDisplay(); err != 0 && send == Send::kWait) return err;
  if (!c.raw) return 0;
  c.raw = false;
  // Keys not taken are dropped, so none of them reaches the command prompt.
  int err = 0;
  if (!FlushConsoleInputBuffer(c.in)) err = LastError();
  if (!SetConsoleMode(c.in, c.saved_in_mode) && err == 0) err = LastError();
  return err;
}

// The console is the process's own: nothing to close.
int CloseConsole() {
  return 0;
}

}  // namespace sys

}  // namespace zeb::platform
