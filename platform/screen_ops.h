// What a change of the screen is made of, for each system to carry out its own way: ECMA-48
// sequences on a terminal, console calls on Windows. No system calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeb::platform {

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
