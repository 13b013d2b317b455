// A model of the text screen: the print position, the fit, wrap, new-line, zone and scrolling
// rules, and the bytes that show it. It does no I/O: it appends ECMA-48 output for the terminal
// and plain text for a redirected standard output to two buffers that its owner sends.
#pragma once

#include <string>
#include <string_view>

#include "platform/console.h"

namespace zeb::platform {

// The text screen the program is written for; also the size assumed when a terminal does not
// tell its own.
inline constexpr int kTextScreenRows = 25;
inline constexpr int kTextScreenColumns = 80;

class ScreenModel {
 public:
  static constexpr int kZoneWidth = 14;

  struct Setup {
    int rows = kTextScreenRows;
    int columns = kTextScreenColumns;
    int row = 1;  // where printing starts
    int column = 1;
    bool text_on_terminal = false;  // text is shown on the terminal (standard output is it)
    bool terminal = false;          // a terminal exists for cursor moves and clearing
    bool text_stream = false;       // text goes to a redirected standard output
  };

  explicit ScreenModel(const Setup& setup);

  void Clear();
  // Row and column must lie on the screen.
  void Move(int row, int column);
  void Print(std::string_view text, After after);
  // New size: the print position is kept inside it.
  void Resize(int rows, int columns);
  // Puts the terminal's cursor at the print position (for the end of the run).
  void PlaceCursor();

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  int row() const { return row_; }
  // columns() + 1 after a text that ended in the last column.
  int column() const { return column_; }

  // Output not yet sent; the owner takes it with the references below.
  std::string& terminal_output() { return terminal_; }
  std::string& stream_output() { return stream_; }

 private:
  void NewLine(bool line_end);
  void ScrollUp();
  void FirstOutput();
  void GoTo(int row, int column);
  void PutCells(std::string_view text, std::size_t& index, int count);

  int rows_, columns_;
  int row_, column_;
  bool scroll_pending_ = false;
  bool text_on_terminal_, has_terminal_, text_stream_;
  int cursor_row_ = 0, cursor_column_ = 0;  // the terminal's cursor; 0 when unknown
  std::string terminal_, stream_;
};

// One screen cell of `text` from `index` on: appends what the terminal is to show to `shown`
// (the character, or "?" for a control byte or a byte that is no UTF-8 character) and returns
// the index after the cell. Nothing from outside thus reaches a terminal as a control code.
std::size_t NextCell(std::string_view text, std::size_t index, std::string& shown);

// The number of screen cells `text` fills.
int CellCount(std::string_view text);

}  // namespace zeb::platform
