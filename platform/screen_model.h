// A model of the text screen: the print position, the fit, wrap, new-line, zone and scrolling
// rules, and the changes that show them. It does no I/O: it collects the screen's changes as
// operations and the text for a redirected standard output as plain lines, which its owner
// takes and sends.
#pragma once

#include <string>
#include <string_view>

#include "platform/screen_ops.h"
#include "platform/types.h"

namespace zeb::platform {

class ScreenModel {
 public:
  static constexpr int kZoneWidth = 14;

  using Setup = ScreenSetup;

  explicit ScreenModel(const Setup& setup);

  void Clear();
  // Row and column must lie on the screen.
  void Move(int row, int column);
  void Print(std::string_view text, After after);
  // New size: the print position is kept inside it.
  void Resize(int rows, int columns);
  // Puts the screen's cursor at the print position (for the end of the run).
  void PlaceCursor();
  // Shows or hides the screen's cursor; `again` sends the change even when it is in that state
  // already (after something else may have changed it).
  void SetCursorVisible(bool visible, bool again = false);
  bool cursor_visible() const { return cursor_visible_; }

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  int row() const { return row_; }
  // columns() + 1 after a text that ended in the last column.
  int column() const { return column_; }

  // Changes not yet sent; the owner takes them with the references below.
  ScreenOps& screen_ops() { return ops_; }
  std::string& stream_text() { return stream_; }

 private:
  void NewLine(bool line_end);
  void ScrollUp();
  void FirstOutput();
  void GoTo(int row, int column);
  void PutText(const std::string& shown, int cells);

  int rows_, columns_;
  int row_, column_;
  bool scroll_pending_ = false;
  bool text_on_screen_, has_screen_, text_stream_;
  bool cursor_visible_ = true;
  int cursor_row_ = 0, cursor_column_ = 0;  // the screen's cursor; 0 when unknown
  ScreenOps ops_;
  std::string stream_;
};

}  // namespace zeb::platform
