// The screen model writes its changes as the few ECMA-48 sequences it knows; the Windows
// console does them with console API calls instead. This reads the model's output back as a
// list of those changes. No system calls: the console layer carries them out.
#pragma once

#include <string_view>
#include <vector>

namespace zeb::platform {

struct ScreenOp {
  enum class Kind {
    kText,        // `text` at the cursor, which moves right by its cells
    kGoTo,        // the cursor to `row`, `column` (from 1)
    kClear,       // every cell blank; the cursor stays
    kDeleteLine,  // the cursor's row removed, the rows below move up, the last one blank
    kInsertLine,  // a blank row at the cursor's, the rows from there move down, the last lost
  };
  Kind kind;
  int row = 0, column = 0;
  std::string_view text;  // a view into the parsed output
};

// The changes in `output`, in order. Text holds whole UTF-8 characters, never a control byte
// (the model shows those as "?"). A sequence the model does not write is skipped.
std::vector<ScreenOp> ParseScreenOutput(std::string_view output);

}  // namespace zeb::platform
