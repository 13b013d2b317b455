// The console on Windows: the command tail as typed, the screen's changes carried out with
// console calls (positions, fills, scrolls, the cursor's visibility; text is written at the
// model's positions, each character in the cells the model counts), the keyboard in its raw
// form, keys from a redirected input, and the one wait of the program on the wake event and
// the keyboard. The console and a redirected standard output are kept apart: either may fail
// while the other still works.
#include <algorithm>
#include <string>
#include <utility>

#include "platform/system.h"
#include "platform/text_cells.h"
#include "platform/windows/internal.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform {

namespace {

using windows::LastError;

// How often a wait looks into a pipe that gives the keys: a pipe cannot be waited on.
constexpr DWORD kPipeLookMs = 50;

enum class KeySource {
  kConsole,  // standard input is the console's keyboard
  kPipe,     // a pipe: a byte that is ready is a key
  kFile,     // a file: its next byte is a key
  kNone,     // no key will come (the input has ended, is a device, or is missing)
};

struct Console {
  HANDLE out = nullptr;
  HANDLE in = nullptr;
  bool out_is_console = false;
  bool out_missing = false;     // no standard output at all: the texts go nowhere
  bool console_failed = false;  // a console call failed: reported, and nothing more goes to it
  bool stream_failed = false;   // a write to the redirected standard output failed
  KeySource keys = KeySource::kNone;
  DWORD saved_in_mode = 0;
  DWORD raw_in_mode = 0;
  bool raw = false;
  CONSOLE_CURSOR_INFO cursor{};  // as the run found it: its size is kept
  bool cursor_hidden = false;
  SMALL_RECT window{};  // the visible part of the screen buffer: the program's screen
  WORD attributes = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
  int row = 1, column = 1;  // where the next text goes, in the window, from 1
  COORD placed{-1, -1};     // where the console's cursor was put last
  bool resized = false;     // the buffer's size changed: the window is read anew
  wchar_t high_surrogate = 0;
};

// Never destroyed: threads of the program may still run while the process ends.
Console& State() {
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

// False for a standard handle that is missing (closed before the start, or never given).
bool Usable(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() != ERROR_INVALID_HANDLE;
}

// Takes the console's window: its place in the buffer, its size, the colours of new cells.
int ReadWindow(Console& c, CONSOLE_SCREEN_BUFFER_INFO* info_out = nullptr) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(c.out, &info)) return LastError();
  c.window = info.srWindow;
  c.attributes = info.wAttributes;
  if (info_out != nullptr) *info_out = info;
  return 0;
}

// Blanks rows `first` to `last` of the window. Returns 0, or the error number.
int BlankRows(Console& c, int first, int last) {
  const auto width = static_cast<DWORD>(Columns(c));
  for (int r = first; r <= last; ++r) {
    DWORD done = 0;
    if (!FillConsoleOutputCharacterW(c.out, L' ', width, At(c, r, 1), &done) ||
        !FillConsoleOutputAttribute(c.out, c.attributes, width, At(c, r, 1), &done)) {
      return LastError();
    }
  }
  return 0;
}

// Rows 2 to `last` move up one row, row `last` is left blank, the rows below stay.
int ScrollUp(Console& c, int last) {
  last = std::clamp(last, 1, Rows(c));
  if (last == 1) return BlankRows(c, 1, 1);
  const SMALL_RECT source{c.window.Left, static_cast<SHORT>(c.window.Top + 1), c.window.Right,
                          static_cast<SHORT>(c.window.Top + last - 1)};
  const SMALL_RECT clip{c.window.Left, c.window.Top, c.window.Right,
                        static_cast<SHORT>(c.window.Top + last - 1)};
  CHAR_INFO fill;
  fill.Char.UnicodeChar = L' ';
  fill.Attributes = c.attributes;
  if (!ScrollConsoleScreenBufferW(c.out, &source, &clip, At(c, 1, 1), &fill)) return LastError();
  return 0;
}

int SetCursorShown(Console& c, bool shown) {
  CONSOLE_CURSOR_INFO info = c.cursor;
  info.bVisible = shown ? TRUE : FALSE;
  if (!SetConsoleCursorInfo(c.out, &info)) return LastError();
  c.cursor_hidden = !shown;
  return 0;
}

// A run of texts, each right after the one before, goes out in one write from where the first
// begins: a console that keeps a wide character in one cell of its buffer and shows it in two
// (wine's) then shows the run as the model lays it out, as one that keeps it in two cells does.
struct TextRun {
  std::string text;
  int row = 0, column = 0;
};

int WriteRun(Console& c, TextRun& run) {
  if (run.text.empty()) return 0;
  const auto wide = ToWide(run.text);
  run.text.clear();
  if (!wide) return ERROR_NO_UNICODE_TRANSLATION;  // the model sends only well-formed UTF-8
  DWORD written = 0;
  if (!WriteConsoleOutputCharacterW(c.out, wide->data(), static_cast<DWORD>(wide->size()),
                                    At(c, run.row, run.column), &written)) {
    return LastError();
  }
  return 0;
}

int CarryOut(Console& c, const ScreenOp& op, TextRun& run) {
  if (op.kind == ScreenOp::Kind::kText) {
    if (run.text.empty()) {
      run.row = c.row;
      run.column = c.column;
    }
    run.text += op.text;
    c.column += CellCount(op.text);
    return 0;
  }
  if (const int err = WriteRun(c, run); err != 0) return err;
  switch (op.kind) {
    case ScreenOp::Kind::kMove:
      c.row = op.row;
      c.column = op.column;
      return 0;
    case ScreenOp::Kind::kClear:
      return BlankRows(c, 1, Rows(c));
    case ScreenOp::Kind::kScrollUp:
      return ScrollUp(c, op.row);
    case ScreenOp::Kind::kShowCursor:
      return SetCursorShown(c, true);
    case ScreenOp::Kind::kHideCursor:
      return SetCursorShown(c, false);
    case ScreenOp::Kind::kText:
      break;
  }
  return 0;
}

bool IsModifierKey(WORD key) {
  switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
      return true;
    default:
      return false;
  }
}

// The text of a key-down event: its character in UTF-8, or 0 and the scan code for a key with
// no character. Empty for a modifier alone and for the first half of a surrogate pair.
std::string KeyText(Console& c, const KEY_EVENT_RECORD& key) {
  const wchar_t ch = key.uChar.UnicodeChar;
  if (ch == 0) {
    if (IsModifierKey(key.wVirtualKeyCode)) return {};
    return std::string{'\0', static_cast<char>(key.wVirtualScanCode & 0xFF)};
  }
  if (ch >= 0xD800 && ch <= 0xDBFF) {
    c.high_surrogate = ch;
    return {};
  }
  wchar_t pair[2] = {ch, 0};
  std::size_t size = 1;
  if (ch >= 0xDC00 && ch <= 0xDFFF && c.high_surrogate != 0) {
    pair[0] = c.high_surrogate;
    pair[1] = ch;
    size = 2;
  }
  c.high_surrogate = 0;
  std::string text = ToUtf8(std::wstring_view(pair, size));
  return text.empty() ? std::string("?") : text;
}

// Takes the console's input events that are there now, until one is a key. Key releases, focus
// and menu events are dropped; a new buffer size is noted.
int ReadConsoleKey(Console& c, std::string& key) {
  for (;;) {
    INPUT_RECORD record;
    DWORD count = 0;
    if (!PeekConsoleInputW(c.in, &record, 1, &count)) return LastError();
    if (count == 0) return 0;
    if (!ReadConsoleInputW(c.in, &record, 1, &count)) return LastError();
    if (count == 0) return 0;
    if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) {
      c.resized = true;
      continue;
    }
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    key = KeyText(c, record.Event.KeyEvent);
    if (!key.empty()) return 0;
  }
}

// True for the errors of a standard input that is not there or cannot be read at all: an input
// with no keys, like one that has ended.
bool IsNoInput(int err) {
  return err == ERROR_INVALID_HANDLE || err == ERROR_INVALID_FUNCTION || err == ERROR_ACCESS_DENIED;
}

// One byte of a redirected standard input that is ready now; at its end, no key will come.
int ReadStreamKey(Console& c, std::string& key) {
  if (c.keys == KeySource::kPipe) {
    DWORD available = 0;
    if (!PeekNamedPipe(c.in, nullptr, 0, nullptr, &available, nullptr)) {
      const int err = LastError();
      // A closed pipe has no more keys; one that cannot be looked into (wine's pipes from the
      // Linux side) could be read only by waiting on it, which a poll never does.
      if (err != ERROR_BROKEN_PIPE && err != ERROR_NOT_SUPPORTED && !IsNoInput(err)) return err;
      c.keys = KeySource::kNone;
      return 0;
    }
    if (available == 0) return 0;
  }
  char byte;
  const sys::Transfer read = sys::ReadSome(windows::FromHandle(c.in), &byte, 1);
  switch (read.status) {
    case sys::Status::kDone:
      key.assign(1, byte);
      return 0;
    case sys::Status::kInterrupted:
    case sys::Status::kWouldBlock:
      return 0;  // the caller serves the control event
    case sys::Status::kEnd:
      break;
    case sys::Status::kFailed:
      if (!IsNoInput(read.error)) return read.error;
      break;
  }
  c.keys = KeySource::kNone;
  return 0;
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

}  // namespace

namespace windows {

std::wstring_view TailAfterProgramName(std::wstring_view line) {
  // The program's name: quotes group and are no part of it, a blank or TAB outside them ends
  // it, a backslash is nothing special.
  std::size_t i = 0;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    if (line[i] == L'"') {
      quoted = !quoted;
    } else if (!quoted && (line[i] == L' ' || line[i] == L'\t')) {
      break;
    }
  }
  while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
  return line.substr(i);
}

void RestoreConsoleAtCrash() {
  Console& c = State();
  // Nothing is left to do when these fail: the process is ending by a fault.
  if (c.raw) (void)SetConsoleMode(c.in, c.saved_in_mode);
  if (c.cursor_hidden) {
    CONSOLE_CURSOR_INFO info = c.cursor;
    info.bVisible = TRUE;
    (void)SetConsoleCursorInfo(c.out, &info);
  }
}

}  // namespace windows

namespace sys {

// The names come from the wide command line as typed, not from `argv`: its arguments lost the
// blanks between them, and their characters went through the ANSI code page.
ConsoleStart StartConsole(int, char**) {
  Console& c = State();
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

  ScreenModel::Setup& setup = start.screen;
  setup.screen = c.out_is_console;
  setup.text_on_screen = c.out_is_console;
  setup.text_stream = !c.out_is_console;
  if (c.out_is_console) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    int err = ReadWindow(c, &info);
    if (err == 0 && !GetConsoleCursorInfo(c.out, &c.cursor)) err = LastError();
    if (err != 0) {
      if (start.error == 0) start.error = err;
      c.console_failed = true;
      return start;
    }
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

int Show(const ScreenOps& ops) {
  Console& c = State();
  if (!c.out_is_console || c.console_failed) return 0;
  TextRun run;
  for (const ScreenOp& op : ops) {
    if (const int err = CarryOut(c, op, run); err != 0) {
      c.console_failed = true;
      return err;
    }
  }
  if (const int err = WriteRun(c, run); err != 0) {
    c.console_failed = true;
    return err;
  }
  // The console's cursor where the model's is: the prompt waits there, and the command prompt
  // goes on from there.
  const COORD at = At(c, c.row, c.column);
  if (at.X != c.placed.X || at.Y != c.placed.Y) {
    if (!SetConsoleCursorPosition(c.out, at)) {
      c.console_failed = true;
      return LastError();
    }
    c.placed = at;
  }
  return 0;
}

int WriteStream(std::string_view text) {
  Console& c = State();
  if (c.out_missing || !TextWorks()) return 0;
  const Transfer t = WriteAll(windows::FromHandle(c.out), text.data(), text.size());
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
  c.stream_failed = true;
  return t.error;
}

bool TextWorks() {
  const Console& c = State();
  if (c.out_is_console) return !c.console_failed;
  return !c.out_missing && !c.stream_failed;
}

bool KeysAtScreen() {
  const Console& c = State();
  return c.keys == KeySource::kConsole && c.out_is_console && !c.console_failed;
}

std::optional<std::pair<int, int>> TakeNewSize() {
  Console& c = State();
  if (!c.resized || !c.out_is_console || c.console_failed) return std::nullopt;
  c.resized = false;
  if (const int err = ReadWindow(c); err != 0) return std::nullopt;  // the next call says why
  c.placed = {-1, -1};
  return std::pair{Rows(c), Columns(c)};
}

Key TakeKey() {
  Console& c = State();
  Key key;
  switch (c.keys) {
    case KeySource::kConsole:
      key.error = ReadConsoleKey(c, key.key);
      break;
    case KeySource::kPipe:
    case KeySource::kFile:
      key.error = ReadStreamKey(c, key.key);
      break;
    case KeySource::kNone:
      break;
  }
  return key;
}

void DropTypedAhead() {
  Console& c = State();
  // The keys typed ahead stay when this cannot be done; the wait still works.
  if (c.keys == KeySource::kConsole) (void)FlushConsoleInputBuffer(c.in);
}

Wait Await(Handle room) {
  // Every write on Windows waits inside the call: no output is ever waited on here.
  if (room != kNoHandle) return {Woken::kRoom, 0};
  const Console& c = State();
  // A file always has its next byte or its end ready.
  if (c.keys == KeySource::kFile) return {Woken::kKey, 0};
  HANDLE handles[2] = {windows::WakeEvent(), c.in};
  const DWORD count = c.keys == KeySource::kConsole ? 2 : 1;
  const DWORD timeout = c.keys == KeySource::kPipe ? kPipeLookMs : INFINITE;
  switch (WaitForMultipleObjects(count, handles, FALSE, timeout)) {
    case WAIT_OBJECT_0:
      return {Woken::kOther, 0};
    case WAIT_OBJECT_0 + 1:
      return {Woken::kKey, 0};
    case WAIT_TIMEOUT:
      return {Woken::kKey, 0};  // time to look into the pipe
    case WAIT_FAILED:
      return {Woken::kOther, LastError()};
    default:
      return {Woken::kOther, 0};
  }
}

int ReleaseTerminal() {
  Console& c = State();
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

std::string DecimalSeparator() {
  wchar_t buffer[8];
  const int n = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, buffer, 8);
  // n counts the closing zero; a locale without a separator gets the full stop.
  if (n <= 1) return ".";
  return ToUtf8(std::wstring_view(buffer, static_cast<std::size_t>(n - 1)));
}

}  // namespace sys

}  // namespace zeb::platform
