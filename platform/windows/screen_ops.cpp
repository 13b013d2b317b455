/*
 * Turns terminal output into a list of screen operations in the order they occur. A single pass
 * takes each run of text up to the next ESC as one operation, and reads an ESC [ sequence's
 * parameters before its final character picks the operation. Sequences with no matching operation
 * add nothing.
 */
#include "platform/windows/screen_ops.h"

#include <algorithm>
#include <cstddef>

namespace zeb::platform {

std::vector<ScreenOp> ParseScreenOutput(std::string_view output) {
  std::vector<ScreenOp> ops;
  std::size_t i = 0;
  while (i < output.size()) {
    if (output[i] != '\x1b') {
      const std::size_t end = std::min(output.find('\x1b', i), output.size());
      ops.push_back({ScreenOp::Kind::kText, 0, 0, output.substr(i, end - i)});
      i = end;
      continue;
    }
    // ESC [ parameters final: the parameters are digits, ";" and "?".
    std::size_t j = i + 1;
    if (j >= output.size() || output[j] != '[') {
      i = j;
      continue;
    }
    ++j;
    int numbers[2] = {0, 0};
    int count = 0;
    bool private_mode = false, digits = false;
    for (; j < output.size(); ++j) {
      const char c = output[j];
      if (c >= '0' && c <= '9') {
        // Digits of a third or later parameter are skipped, which keeps the index inside the
        // array.
        if (count < 2) numbers[count] = numbers[count] * 10 + (c - '0');
        digits = true;
      } else if (c == ';') {
        ++count;
        digits = false;
      } else if (c == '?') {
        private_mode = true;
      } else {
        break;
      }
    }
    // Turns separators into parameters: "12;40" has one ";" and ends in a digit, so count becomes
    // 2.
    if (digits || count > 0) ++count;
    // A sequence cut off by the end of the output is dropped.
    if (j >= output.size()) break;
    const char final = output[j];
    i = j + 1;
    if (private_mode) continue;  // cursor shown or hidden: the console layer does that itself
    switch (final) {
      case 'H':
        // A missing or zero parameter means 1: ";5" gives row 1, column 5.
        ops.push_back({ScreenOp::Kind::kGoTo,
                       count > 0 && numbers[0] > 0 ? numbers[0] : 1,
                       count > 1 && numbers[1] > 0 ? numbers[1] : 1,
                       {}});
        break;
      case 'J':
        if (numbers[0] == 2) ops.push_back({ScreenOp::Kind::kClear, 0, 0, {}});
        break;
      case 'M':
        ops.push_back({ScreenOp::Kind::kDeleteLine, 0, 0, {}});
        break;
      case 'L':
        ops.push_back({ScreenOp::Kind::kInsertLine, 0, 0, {}});
        break;
      default:
        break;
    }
  }
  return ops;
}

}  // namespace zeb::platform
