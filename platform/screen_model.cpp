#include "platform/screen_model.h"

#include <algorithm>

#include "platform/text_cells.h"

namespace zeb::platform {

ScreenModel::ScreenModel(const Setup& setup)
    : rows_(std::max(1, setup.rows)),
      columns_(std::max(1, setup.columns)),
      row_(std::clamp(setup.row, 1, rows_)),
      column_(std::clamp(setup.column, 1, columns_)),
      text_on_screen_(setup.text_on_screen),
      has_screen_(setup.screen),
      text_stream_(setup.text_stream) {
  // The last row is kept for the program's own use: printing that would start there starts a
  // row higher, after the rows above have scrolled up once.
  if (rows_ > 1 && row_ == rows_) {
    row_ = rows_ - 1;
    scroll_pending_ = true;
  }
}

void ScreenModel::Clear() {
  scroll_pending_ = false;
  row_ = column_ = 1;
  if (has_screen_) {
    ops_.push_back({ScreenOp::Kind::kMove, 1, 1, {}});
    ops_.push_back({ScreenOp::Kind::kClear, 0, 0, {}});
    cursor_row_ = cursor_column_ = 1;
  }
}

void ScreenModel::Move(int row, int column) {
  scroll_pending_ = false;
  row_ = std::clamp(row, 1, rows_);
  column_ = std::clamp(column, 1, columns_);
  // With the text elsewhere, the screen's cursor follows the moves; otherwise it is put in place
  // when there is something to show there.
  if (has_screen_ && !text_on_screen_) GoTo(row_, column_);
}

void ScreenModel::Resize(int rows, int columns) {
  const bool after_last_column = column_ > columns_;
  rows_ = std::max(1, rows);
  columns_ = std::max(1, columns);
  row_ = std::min(row_, rows_);
  column_ = after_last_column ? columns_ + 1 : std::min(column_, columns_);
  cursor_row_ = cursor_column_ = 0;
}

void ScreenModel::PlaceCursor() {
  if (column_ > columns_) NewLine(false);
  if (has_screen_) GoTo(row_, column_);
}

void ScreenModel::SetCursorVisible(bool visible, bool again) {
  if (visible == cursor_visible_ && !again) return;
  cursor_visible_ = visible;
  if (has_screen_) {
    ops_.push_back({visible ? ScreenOp::Kind::kShowCursor : ScreenOp::Kind::kHideCursor, 0, 0, {}});
  }
}

void ScreenModel::GoTo(int row, int column) {
  if (cursor_row_ == row && cursor_column_ == column) return;
  ops_.push_back({ScreenOp::Kind::kMove, row, column, {}});
  cursor_row_ = row;
  cursor_column_ = column;
}

void ScreenModel::FirstOutput() {
  if (!scroll_pending_) return;
  scroll_pending_ = false;
  ScrollUp();
}

// Rows 1 to second-to-last move up one line; the last row stays as it is.
void ScreenModel::ScrollUp() {
  if (!(has_screen_ && text_on_screen_)) return;
  ops_.push_back({ScreenOp::Kind::kScrollUp, std::max(1, rows_ - 1), 0, {}});
  cursor_row_ = cursor_column_ = 0;
}

void ScreenModel::NewLine(bool line_end) {
  if (line_end && text_stream_) stream_ += "\r\n";
  column_ = 1;
  if (row_ < rows_ - 1) {
    ++row_;
  } else {
    // From the second-to-last row (or from the last, where only moves can put the position)
    // the rows above scroll and the position stays on the second-to-last row.
    row_ = std::max(1, rows_ - 1);
    ScrollUp();
  }
}

void ScreenModel::PutText(const std::string& shown, int cells) {
  if (shown.empty()) return;
  // A redirected stream gets the same characters as the screen: it may be a terminal itself
  // (TERM=dumb) or end on one through a pipe, so no byte from outside goes out as a control.
  if (text_stream_) stream_ += shown;
  if (text_on_screen_) {
    GoTo(row_, column_);
    ops_.push_back({ScreenOp::Kind::kText, 0, 0, shown});
    // After the last column the screen's cursor waits to wrap; its place is not the model's.
    cursor_column_ = column_ + cells <= columns_ ? column_ + cells : 0;
    if (cursor_column_ == 0) cursor_row_ = 0;
  }
  column_ += cells;
}

void ScreenModel::Print(std::string_view text, After after) {
  const int cells = CellCount(text);
  if (cells > 0 || after != After::kStay) FirstOutput();
  // Fit: a text that does not fit in the rest of the row starts on a new one.
  if (cells > columns_ - column_ + 1 && column_ > 1) NewLine(true);
  // Wrap: the characters that fit go out a row at a time. A wide character that finds one cell
  // left starts the next row, as a terminal puts it, and that cell stays as it was; a combining
  // mark goes with the character before it.
  std::string run, one;
  int run_cells = 0;
  for (std::size_t index = 0; index < text.size();) {
    // The next piece: printable ASCII, the most of any text, as many bytes as the row has room
    // for (one at least); else one character as the screen shows it.
    std::string_view piece;
    int piece_cells = 0;
    std::size_t next = index;
    if (const std::size_t plain = PlainRun(text, index); plain > 0) {
      const int room = columns_ - (column_ + run_cells) + 1;
      const std::size_t take = std::min(plain, static_cast<std::size_t>(std::max(room, 1)));
      piece = text.substr(index, take);
      piece_cells = static_cast<int>(take);
      next = index + take;
    } else {
      one.clear();
      const ShownCharacter c = NextCharacter(text, index, one);
      piece_cells = c.cells;
      next = c.next;
      // A screen of one column has no room for a wide character anywhere: it shows as "?".
      if (c.cells > columns_) {
        one.clear();
        one.push_back('?');
        piece_cells = 1;
      }
      piece = one;
    }
    const bool fits = column_ + run_cells + piece_cells - 1 <= columns_;
    if (!fits && !(column_ == 1 && run_cells == 0)) {
      PutText(run, run_cells);
      run.clear();
      run_cells = 0;
      NewLine(false);
      continue;
    }
    run += piece;
    run_cells += piece_cells;
    index = next;
  }
  PutText(run, run_cells);
  switch (after) {
    case After::kNewLine:
      NewLine(true);
      break;
    case After::kStay:
      break;
    case After::kNextZone: {
      const int blanks = kZoneWidth - (column_ - 1) % kZoneWidth;
      if (columns_ - column_ + 1 >= blanks + kZoneWidth) {
        PutText(std::string(static_cast<std::size_t>(blanks), ' '), blanks);
      } else {
        NewLine(true);
      }
      break;
    }
  }
}

}  // namespace zeb::platform
