// The screen's changes carried out with console calls on Windows: positions, fills, scrolls,
// the cursor's visibility; text is written at the model's positions, each character in the
// cells the model counts.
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

using windows::At;
using windows::Columns;
using windows::Console;
using windows::LastError;
using windows::Rows;

// Blanks rows `first` to `last` of the window. Returns 0, or the error number.
int BlankRows(Console& c, int first, int last) {
  const auto width = static_cast<DWORD>(Columns(c));
  for (int r = first; r <= last; ++r) {
    DWORD done = 0;
    if (!FillConsoleOutputCharacterW(c.screen, L' ', width, At(c, r, 1), &done) ||
        !FillConsoleOutputAttribute(c.screen, c.attributes, width, At(c, r, 1), &done)) {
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
  if (!ScrollConsoleScreenBufferW(c.screen, &source, &clip, At(c, 1, 1), &fill)) return LastError();
  return 0;
}

int SetCursorShown(Console& c, bool shown) {
  CONSOLE_CURSOR_INFO info = c.cursor;
  info.bVisible = shown ? TRUE : FALSE;
  if (!SetConsoleCursorInfo(c.screen, &info)) return LastError();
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
  if (!WriteConsoleOutputCharacterW(c.screen, wide->data(), static_cast<DWORD>(wide->size()),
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

}  // namespace

namespace windows {

void ShowNow(const ScreenOps& ops) {
  Console& c = TheConsole();
  if (c.screen == nullptr || c.console_failed) return;
  // A console call that fails ends the display for good, not the run: what a person would have
  // seen is lost, the conversion goes on.
  const auto failed = [&c] { c.console_failed = true; };
  TextRun run;
  for (const ScreenOp& op : ops) {
    if (CarryOut(c, op, run) != 0) return failed();
  }
  if (WriteRun(c, run) != 0) return failed();
  // The console's cursor where the model's is: the prompt waits there, and the command prompt
  // goes on from there.
  const COORD at = At(c, c.row, c.column);
  if (at.X != c.placed.X || at.Y != c.placed.Y) {
    if (!SetConsoleCursorPosition(c.screen, at)) return failed();
    c.placed = at;
  }
}

}  // namespace windows

}  // namespace zeb::platform
