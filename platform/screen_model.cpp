#include "platform/screen_model.h"

#include <algorithm>
#include <cstdio>

namespace zeb::platform {

namespace {

constexpr std::string_view kCsi = "\x1b[";

void AppendPosition(std::string& out, int row, int column) {
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "\x1b[%d;%dH", row, column);
  out.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::size_t NextCell(std::string_view text, std::size_t index, std::string& shown) {
  const auto c = static_cast<unsigned char>(text[index]);
  if (c >= 32 && c < 127) {
    shown += static_cast<char>(c);
    return index + 1;
  }
  // A well-formed UTF-8 sequence of a printable character is one cell; C1 controls
  // (U+0080 to U+009F), overlong forms, surrogates and stray bytes are shown as "?".
  int length = 0;
  unsigned code = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07u;
  }
  if (length == 0 || index + static_cast<std::size_t>(length) > text.size()) {
    shown += '?';
    return index + 1;
  }
  for (int k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[index + static_cast<std::size_t>(k)]);
    if ((next & 0xC0u) != 0x80u) {
      shown += '?';
      return index + 1;
    }
    code = (code << 6) | (next & 0x3Fu);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF || code < 0xA0) {
    shown += '?';
    return index + 1;
  }
  shown.append(text.substr(index, static_cast<std::size_t>(length)));
  return index + static_cast<std::size_t>(length);
}

int CellCount(std::string_view text) {
  int count = 0;
  std::string scratch;
  for (std::size_t i = 0; i < text.size(); ++count) {
    scratch.clear();
    i = NextCell(text, i, scratch);
  }
  return count;
}

ScreenModel::ScreenModel(const Setup& setup)
    : rows_(std::max(1, setup.rows)),
      columns_(std::max(1, setup.columns)),
      row_(std::clamp(setup.row, 1, rows_)),
      column_(std::clamp(setup.column, 1, columns_)),
      text_on_terminal_(setup.text_on_terminal),
      has_terminal_(setup.terminal),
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
  if (has_terminal_) {
    terminal_ += kCsi;
    terminal_ += "H";
    terminal_ += kCsi;
    terminal_ += "2J";
    cursor_row_ = cursor_column_ = 1;
  }
}

void ScreenModel::Move(int row, int column) {
  scroll_pending_ = false;
  row_ = std::clamp(row, 1, rows_);
  column_ = std::clamp(column, 1, columns_);
  // With the text elsewhere, the terminal's cursor follows the moves; otherwise it is put in
  // place when there is something to show there.
  if (has_terminal_ && !text_on_terminal_) GoTo(row_, column_);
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
  if (has_terminal_) GoTo(row_, column_);
}

void ScreenModel::GoTo(int row, int column) {
  if (cursor_row_ == row && cursor_column_ == column) return;
  AppendPosition(terminal_, row, column);
  cursor_row_ = row;
  cursor_column_ = column;
}

void ScreenModel::FirstOutput() {
  if (!scroll_pending_) return;
  scroll_pending_ = false;
  ScrollUp();
}

// Rows 1 to second-to-last move up one line; the last row stays as it is. Done with Delete Line
// at the top and Insert Line above the last row, so no scrolling region has to be set.
void ScreenModel::ScrollUp() {
  if (!(has_terminal_ && text_on_terminal_)) return;
  const int bottom = std::max(1, rows_ - 1);
  AppendPosition(terminal_, 1, 1);
  terminal_ += kCsi;
  terminal_ += "M";
  if (bottom < rows_) {
    AppendPosition(terminal_, bottom, 1);
    terminal_ += kCsi;
    terminal_ += "L";
  }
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

void ScreenModel::PutCells(std::string_view text, std::size_t& index, int count) {
  if (text_on_terminal_) GoTo(row_, column_);
  std::string shown;
  for (int k = 0; k < count; ++k) index = NextCell(text, index, shown);
  // A redirected stream gets the same cells as the screen: it may be a terminal itself
  // (TERM=dumb) or end on one through a pipe, so no byte from outside goes out as a control.
  if (text_stream_) stream_ += shown;
  if (text_on_terminal_) {
    terminal_ += shown;
    // After the last column the terminal's cursor waits to wrap; its place is not the model's.
    cursor_column_ = column_ + count <= columns_ ? column_ + count : 0;
    if (cursor_column_ == 0) cursor_row_ = 0;
  }
  column_ += count;
}

void ScreenModel::Print(std::string_view text, After after) {
  const int cells = CellCount(text);
  if (cells > 0 || after != After::kStay) FirstOutput();
  // Fit: a text that does not fit in the rest of the row starts on a new one.
  if (cells > columns_ - column_ + 1 && column_ > 1) NewLine(true);
  std::size_t index = 0;
  int left = cells;
  while (left > 0) {
    if (column_ > columns_) NewLine(false);  // wrap
    const int count = std::min(left, columns_ - column_ + 1);
    PutCells(text, index, count);
    left -= count;
  }
  switch (after) {
    case After::kNewLine:
      NewLine(true);
      break;
    case After::kStay:
      break;
    case After::kNextZone: {
      const int blanks = kZoneWidth - (column_ - 1) % kZoneWidth;
      if (columns_ - column_ + 1 >= blanks + kZoneWidth) {
        const std::string spaces(static_cast<std::size_t>(blanks), ' ');
        std::size_t i = 0;
        PutCells(spaces, i, blanks);
      } else {
        NewLine(true);
      }
      break;
    }
  }
}

}  // namespace zeb::platform
