// The console on Windows: the console API for the screen and the keyboard, the shared screen
// model for the print position, zones, wrap and scrolling. The model's changes are carried out
// with console calls (positions, fills, scrolls), never sent as terminal sequences, so no run
// mixes the two.
#include "platform/console.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/failure.h"
#include "platform/program.h"
#include "platform/screen_model.h"
#include "platform/windows/screen_ops.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"
// After windows.h, which it needs.
#include <shellapi.h>

namespace zeb::platform {

namespace {

// How long a wait for a key sleeps before it looks for a control event again.
constexpr DWORD kKeyWaitMs = 50;

enum class KeySource {
  kConsole,  // standard input is the console's keyboard
  kPipe,     // a pipe: a byte that is ready is a key
  kFile,     // a file: its next byte is a key
  kNone,     // no key will come (the input has ended, is a device, or is missing)
};

struct Console {
  std::string tail_typed;
  std::string tail_upper;
  HANDLE out = INVALID_HANDLE_VALUE;
  HANDLE in = INVALID_HANDLE_VALUE;
  bool out_is_console = false;
  KeySource keys = KeySource::kNone;
  DWORD saved_in_mode = 0;
  bool in_mode_set = false;
  CONSOLE_CURSOR_INFO saved_cursor{};
  bool cursor_hidden = false;
  SMALL_RECT window{};  // the visible part of the screen buffer: the program's screen
  WORD attributes = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
  int cursor_row = 1, cursor_column = 1;  // where the model's output goes on
  std::optional<ScreenModel> model;
  bool broken = false;    // the console could not be written
  bool out_none = false;  // no standard output at all: the texts go nowhere
  bool restored = false;
  wchar_t high_surrogate = 0;  // the first half of a key outside the BMP
  std::string pending_key;     // a key taken in by a wait elsewhere, for the next PollKey()
};

Console& State() {
  static Console console;
  return console;
}

int LastError() {
  return static_cast<int>(GetLastError());
}

int Rows(const Console& c) {
  return c.window.Bottom - c.window.Top + 1;
}

int Columns(const Console& c) {
  return c.window.Right - c.window.Left + 1;
}

COORD At(const Console& c, int row, int column) {
  return COORD{static_cast<SHORT>(c.window.Left + column - 1),
               static_cast<SHORT>(c.window.Top + row - 1)};
}

// Blanks `count` rows from `row` on. Returns 0, or the error code of the failing call.
int BlankRows(Console& c, int row, int count) {
  for (int r = row; r < row + count; ++r) {
    DWORD done = 0;
    const DWORD width = static_cast<DWORD>(Columns(c));
    if (!FillConsoleOutputCharacterW(c.out, L' ', width, At(c, r, 1), &done) ||
        !FillConsoleOutputAttribute(c.out, c.attributes, width, At(c, r, 1), &done)) {
      return LastError();
    }
  }
  return 0;
}

// Moves the rows from `from` to the last one by `by` rows (up when negative), inside the
// window; the rows left behind are blanked. Returns 0, or the error code of the failing call.
int ShiftRows(Console& c, int from, int by) {
  const int rows = Rows(c);
  const int source_top = by < 0 ? from - by : from;
  const int source_bottom = by < 0 ? rows : rows - by;
  if (source_top > source_bottom) return BlankRows(c, from, rows - from + 1);
  const SMALL_RECT source{c.window.Left, static_cast<SHORT>(c.window.Top + source_top - 1),
                          c.window.Right, static_cast<SHORT>(c.window.Top + source_bottom - 1)};
  const SMALL_RECT clip{c.window.Left, static_cast<SHORT>(c.window.Top + from - 1), c.window.Right,
                        c.window.Bottom};
  CHAR_INFO fill;
  fill.Char.UnicodeChar = L' ';
  fill.Attributes = c.attributes;
  if (!ScrollConsoleScreenBufferW(c.out, &source, &clip, At(c, source_top + by, 1), &fill)) {
    return LastError();
  }
  return 0;
}

// Carries out the model's changes on the console. Returns 0, or the error code of the failing
// call.
int Draw(Console& c, std::string_view output) {
  for (const ScreenOp& op : ParseScreenOutput(output)) {
    int err = 0;
    switch (op.kind) {
      case ScreenOp::Kind::kText: {
        const auto wide = ToWide(op.text);
        if (!wide) return ERROR_NO_UNICODE_TRANSLATION;  // the model writes only UTF-8
        DWORD written = 0;
        if (!wide->empty() &&
            !WriteConsoleOutputCharacterW(c.out, wide->data(), static_cast<DWORD>(wide->size()),
                                          At(c, c.cursor_row, c.cursor_column), &written)) {
          return LastError();
        }
        c.cursor_column += CellCount(op.text);
        break;
      }
      case ScreenOp::Kind::kGoTo:
        c.cursor_row = std::clamp(op.row, 1, Rows(c));
        c.cursor_column = std::clamp(op.column, 1, Columns(c));
        break;
      case ScreenOp::Kind::kClear:
        err = BlankRows(c, 1, Rows(c));
        break;
      case ScreenOp::Kind::kDeleteLine:
        err = ShiftRows(c, c.cursor_row, -1);
        break;
      case ScreenOp::Kind::kInsertLine:
        err = ShiftRows(c, c.cursor_row, 1);
        break;
    }
    if (err != 0) return err;
  }
  return 0;
}

// Writes all of `data` to the redirected standard output. Returns 0, or the error code.
int WriteStream(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20)),
                   &written, nullptr)) {
      const int err = LastError();
      if (err == ERROR_OPERATION_ABORTED && SignalArrived() && !Exiting()) {
        HandlePendingSignal();
        continue;
      }
      return err;
    }
    if (written == 0) return ERROR_WRITE_FAULT;
    data.remove_prefix(written);
  }
  return 0;
}

// Sends the model's pending output. Returns 0, or the error code of the failing call.
int SendPending() {
  Console& c = State();
  if (!c.model || c.broken) return 0;
  int err = 0;
  std::string& terminal = c.model->terminal_output();
  std::string& stream = c.model->stream_output();
  if (c.out_none) {
    terminal.clear();
    stream.clear();
    return 0;
  }
  // Taken out of the buffers before they are sent, so nothing is ever sent twice.
  if (!terminal.empty()) {
    const std::string data = std::move(terminal);
    terminal.clear();
    if (c.out_is_console) err = Draw(c, data);
  }
  if (err == 0 && !stream.empty()) {
    const std::string data = std::move(stream);
    stream.clear();
    err = WriteStream(c.out, data);
    // A standard output handle that was never there (closed before the start): the texts go
    // nowhere from now on, as they would to a closed descriptor on other systems.
    if (err == ERROR_INVALID_HANDLE) {
      c.out_none = true;
      err = 0;
    }
  }
  if (err != 0) c.broken = true;
  return err;
}

void FlushConsole() {
  const int err = SendPending();
  if (err != 0) FailWithError(Operation::kConsole, 0, err);
}

// Takes the console's window anew: its place in the buffer and its size.
bool ReadWindow(Console& c) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(c.out, &info)) return false;
  c.window = info.srWindow;
  c.attributes = info.wAttributes;
  if (c.model) c.model->Resize(Rows(c), Columns(c));
  return true;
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

// Takes the console's input events that are there now, until one is a key; returns it, or an
// empty text when none is. Key releases, the mouse, focus and menu events are dropped; a new
// buffer size is followed.
std::string ReadConsoleKey(Console& c) {
  for (;;) {
    INPUT_RECORD record;
    DWORD count = 0;
    if (!PeekConsoleInputW(c.in, &record, 1, &count)) {
      FailWithError(Operation::kConsole, 0, LastError());
    }
    if (count == 0) return {};
    if (!ReadConsoleInputW(c.in, &record, 1, &count)) {
      FailWithError(Operation::kConsole, 0, LastError());
    }
    if (count == 0) return {};
    if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) {
      if (c.out_is_console && !ReadWindow(c)) FailWithError(Operation::kConsole, 0, LastError());
      continue;
    }
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    std::string key = KeyText(c, record.Event.KeyEvent);
    if (!key.empty()) return key;
  }
}

// True for the errors of a standard input that is not there (closed before the start) or
// cannot be read at all: an input with no keys, like one that has ended.
bool IsNoInput(DWORD err) {
  return err == ERROR_INVALID_HANDLE || err == ERROR_INVALID_FUNCTION;
}

// One byte of a redirected standard input that is ready now; at its end, no key will come.
std::string ReadStreamKey(Console& c) {
  if (c.keys == KeySource::kPipe) {
    DWORD available = 0;
    if (!PeekNamedPipe(c.in, nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD err = GetLastError();
      // A closed pipe has no more keys; one that cannot be looked into (wine's pipes from
      // the Linux side) could be read only by waiting on it, which a poll never does.
      if (err != ERROR_BROKEN_PIPE && err != ERROR_NOT_SUPPORTED && !IsNoInput(err)) {
        FailWithError(Operation::kConsole, 0, static_cast<int>(err));
      }
      c.keys = KeySource::kNone;
      return {};
    }
    if (available == 0) return {};
  }
  char byte;
  DWORD got = 0;
  if (!ReadFile(c.in, &byte, 1, &got, nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_OPERATION_ABORTED && SignalArrived()) HandlePendingSignal();
    if (err != ERROR_BROKEN_PIPE && err != ERROR_HANDLE_EOF && !IsNoInput(err)) {
      FailWithError(Operation::kConsole, 0, static_cast<int>(err));
    }
    got = 0;
  }
  if (got == 1) return std::string(1, byte);
  c.keys = KeySource::kNone;
  return {};
}

// A key that is ready now, taken whole; empty when there is none.
std::string ReadyKey(Console& c) {
  switch (c.keys) {
    case KeySource::kConsole:
      return ReadConsoleKey(c);
    case KeySource::kPipe:
    case KeySource::kFile:
      return ReadStreamKey(c);
    case KeySource::kNone:
      break;
  }
  return {};
}

bool PrintReportLine(std::string_view line) {
  Console& c = State();
  if (!c.model || c.broken) return false;
  // Flush what was pending first, so the report is not lost with it when that fails.
  if (SendPending() != 0) return false;
  c.model->Print("", After::kNewLine);
  c.model->Print(line, After::kNewLine);
  return SendPending() == 0;
}

void AwaitKeyAfterReport() {
  Console& c = State();
  if (c.keys != KeySource::kConsole || !c.out_is_console || c.broken) return;
  c.model->Print("", After::kNewLine);
  c.model->Print("Press any key to return to system", After::kStay);
  if (SendPending() != 0) return;
  c.model->PlaceCursor();
  if (SendPending() != 0) return;
  // Show the cursor where the key is awaited; keys typed ahead do not count.
  if (!SetConsoleCursorPosition(c.out, At(c, c.cursor_row, c.cursor_column))) return;
  if (!FlushConsoleInputBuffer(c.in)) return;
  for (;;) {
    HandlePendingSignal();
    const DWORD r = WaitForSingleObject(c.in, kKeyWaitMs);
    if (r == WAIT_FAILED) break;
    if (r == WAIT_OBJECT_0 && !ReadConsoleKey(c).empty()) break;
  }
  c.model->Print("", After::kNewLine);
  // After the report, on the way out: a console that fails now is marked broken and told of
  // no more; the report was shown and the exit status says it.
  (void)SendPending();
}

bool RestoreConsole() {
  Console& c = State();
  if (c.restored) return true;
  c.restored = true;
  bool ok = true;
  if (c.model && c.out_is_console && !c.broken) {
    c.model->PlaceCursor();
    ok = SendPending() == 0 &&
         SetConsoleCursorPosition(c.out, At(c, c.cursor_row, c.cursor_column)) != 0;
  }
  if (c.cursor_hidden && !SetConsoleCursorInfo(c.out, &c.saved_cursor)) ok = false;
  c.cursor_hidden = false;
  if (c.in_mode_set) {
    // Keys not taken are dropped, so none of them reaches the command prompt.
    if (!FlushConsoleInputBuffer(c.in)) ok = false;
    if (!SetConsoleMode(c.in, c.saved_in_mode)) ok = false;
    c.in_mode_set = false;
  }
  return ok;
}

// No descriptor on Windows: a wait elsewhere cannot watch the keyboard.
int KeyFd() {
  return -1;
}

bool KeyWaiting() {
  Console& c = State();
  if (c.pending_key.empty()) c.pending_key = ReadyKey(c);
  return !c.pending_key.empty();
}

// False for a standard handle that is missing (closed before the start, or never given) or
// that the system does not know.
bool Usable(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() != ERROR_INVALID_HANDLE;
}

// The keyboard in the console's raw form: no line editing, no echo, and Ctrl-C a key like any
// other. Keys typed before the run do not stop it.
void TakeKeyboard(Console& c) {
  if (!GetConsoleMode(c.in, &c.saved_in_mode)) FailWithError(Operation::kConsole, 0, LastError());
  DWORD mode = c.saved_in_mode;
  mode &= ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                              ENABLE_MOUSE_INPUT);
  // A change of the buffer's size comes as an event among the keys.
  mode |= ENABLE_WINDOW_INPUT;
  if (!SetConsoleMode(c.in, mode)) FailWithError(Operation::kConsole, 0, LastError());
  c.in_mode_set = true;
  if (!FlushConsoleInputBuffer(c.in)) FailWithError(Operation::kConsole, 0, LastError());
  c.keys = KeySource::kConsole;
}

void TakeCommandLine(Console& c) {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr) Fail(Message::kIllegalFunctionCall, Operation::kConsole, 0, LastError());
  for (int i = 1; i < count; ++i) {
    if (i > 1) c.tail_typed += ' ';
    c.tail_typed += ToUtf8(args[i]);
  }
  // LocalFree gives the memory back, or the memory itself when it could not.
  if (LocalFree(args) != nullptr) {
    Fail(Message::kIllegalFunctionCall, Operation::kConsole, 0, LastError());
  }
  c.tail_typed.erase(0, std::min(c.tail_typed.find_first_not_of(' '), c.tail_typed.size()));
  c.tail_upper = c.tail_typed;
  for (char& ch : c.tail_upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
}

}  // namespace

// The arguments come from the wide command line, not from `argv`, whose names are in the ANSI
// code page and may have lost characters on the way.
void StartProgram(int, char**) {
  PrepareProcess();
  Console& c = State();
  ConsoleHooks hooks;
  hooks.flush = FlushConsole;
  hooks.restore = RestoreConsole;
  hooks.print_report = PrintReportLine;
  hooks.await_key = AwaitKeyAfterReport;
  hooks.key_fd = KeyFd;
  hooks.key_waiting = KeyWaiting;
  SetConsoleHooks(hooks);
  InstallSignalHandlers();
  TakeCommandLine(c);

  c.out = GetStdHandle(STD_OUTPUT_HANDLE);
  c.in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // A missing standard output or input is no failure: the texts go nowhere, no key comes.
  c.out_none = !Usable(c.out);
  c.out_is_console = !c.out_none && GetConsoleMode(c.out, &mode);
  if (Usable(c.in) && GetConsoleMode(c.in, &mode)) {
    TakeKeyboard(c);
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

  ScreenModel::Setup setup;
  setup.terminal = c.out_is_console;
  setup.text_on_terminal = c.out_is_console;
  setup.text_stream = !c.out_is_console;
  if (c.out_is_console) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(c.out, &info)) {
      FailWithError(Operation::kConsole, 0, LastError());
    }
    c.window = info.srWindow;
    c.attributes = info.wAttributes;
    setup.rows = Rows(c);
    setup.columns = Columns(c);
    // Printing starts where the command prompt left the cursor.
    setup.row = info.dwCursorPosition.Y - c.window.Top + 1;
    setup.column = info.dwCursorPosition.X - c.window.Left + 1;
    c.cursor_row = std::clamp(setup.row, 1, setup.rows);
    c.cursor_column = std::clamp(setup.column, 1, setup.columns);
    if (!GetConsoleCursorInfo(c.out, &c.saved_cursor)) {
      FailWithError(Operation::kConsole, 0, LastError());
    }
    CONSOLE_CURSOR_INFO hidden = c.saved_cursor;
    hidden.bVisible = FALSE;
    if (!SetConsoleCursorInfo(c.out, &hidden)) FailWithError(Operation::kConsole, 0, LastError());
    c.cursor_hidden = true;
  }
  c.model.emplace(setup);
}

std::string CommandTail() {
  return State().tail_upper;
}

std::string CommandTailAsTyped() {
  return State().tail_typed;
}

void ClearScreen() {
  State().model->Clear();
}

void MoveCursor(int row, int column) {
  ScreenModel& model = *State().model;
  // Positions on the text screen the program is written for are legal even on a smaller
  // console, and are then kept on its edge.
  const int rows = std::max(model.rows(), kTextScreenRows);
  const int columns = std::max(model.columns(), kTextScreenColumns);
  if (row < 1 || column < 1 || row > rows || column > columns) {
    Fail(Message::kIllegalFunctionCall, Operation::kMoveCursor, 0, 0);
  }
  model.Move(row, column);
}

void PrintText(std::string_view text, After after) {
  ScreenModel& model = *State().model;
  model.Print(text, after);
  // Keep the buffer small when much is printed between polls.
  if (model.terminal_output().size() + model.stream_output().size() > 65536) FlushConsole();
}

std::string PollKey() {
  HandlePendingSignal();
  Console& c = State();
  FlushConsole();
  if (!c.pending_key.empty()) return std::exchange(c.pending_key, {});
  return ReadyKey(c);
}

std::string DecimalSeparator() {
  wchar_t buffer[8];
  const int n = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, buffer, 8);
  // n counts the closing zero; a locale without a separator gets the full stop.
  if (n <= 1) return ".";
  return ToUtf8(std::wstring_view(buffer, static_cast<std::size_t>(n - 1)));
}

}  // namespace zeb::platform
