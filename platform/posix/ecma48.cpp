/*
 * Each operation is translated on its own and appended to the caller's string, with no state kept
 * between calls.
 */
#include "platform/posix/ecma48.h"

#include <cstdio>

namespace zeb::platform {

namespace {

void AppendPosition(std::string& out, int row, int column) {
  // Two 11-character ints and four other bytes make 26, so nothing is cut short.
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "\x1b[%d;%dH", row, column);
  out.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

void AppendEcma48(const ScreenOps& ops, std::string& out) {
  for (const ScreenOp& op : ops) {
    switch (op.kind) {
      case ScreenOp::Kind::kMove:
        AppendPosition(out, op.row, op.column);
        break;
      case ScreenOp::Kind::kText:
        out += op.text;
        break;
      case ScreenOp::Kind::kClear:
        // Erasing leaves the cursor where it was.
        out += "\x1b[2J";
        break;
      case ScreenOp::Kind::kScrollUp:
        // With row 24 of 25, the delete lifts row 25 to 24; the insert pushes it back, leaving 24
        // blank.
        AppendPosition(out, 1, 1);
        out += "\x1b[M";
        AppendPosition(out, op.row, 1);
        out += "\x1b[L";
        break;
      case ScreenOp::Kind::kShowCursor:
        out += kShowCursorSequence;
        break;
      case ScreenOp::Kind::kHideCursor:
        out += "\x1b[?25l";
        break;
    }
  }
}

}  // namespace zeb::platform
