// What the screen is at the start and what a change of it is made of, for each system to carry out
// its own way: ECMA-48 sequences on a terminal, console calls on Windows. No system calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeb::platform {

// The text screen the program is written for; also the size assumed when a terminal does not
// tell its own.
inline constexpr int kTextScreenRows = 25;
inline constexpr int kTextScreenColumns = 80;

// What the console is at the start of the run, as the system found it.
struct ScreenSetup {
  int rows = kTextScreenRows;
  int columns = kTextScreenColumns;
  int row = 1;  // where printing starts
  int column = 1;
  bool text_on_screen = false;  // text is shown on the screen (standard output is it)
  bool screen = false;          // a screen exists for cursor moves and clearing
  bool text_stream = false;     // text goes to a redirected standard output
};

struct ScreenOp {
  enum class Kind : std::uint8_t {
    kMove,        // the cursor to `row`, `column` (from 1)
    kText,        // `text` at the cursor, which moves right by its cells; never a control
    kClear,       // every cell blank; the cursor stays
    kScrollUp,    // rows 1 to `row` move up one row, row `row` is left blank, the rows below
                  // stay as they are; the cursor's place is then unknown
    kShowCursor,  // the cursor shown
    kHideCursor,  // the cursor hidden
  };
  Kind kind;
  int row = 0, column = 0;
  std::string text;
};

using ScreenOps = std::vector<ScreenOp>;

}  // namespace zeb::platform
