/*
 * Checks that terminal output can be parsed back into screen operations without losing or
 * inventing any. Describe turns the parsed list into plain strings, so one comparison covers
 * kinds, order, positions and text. The first test feeds it handwritten sequences; the second
 * feeds it what a ScreenModel produced, which ties the writer and the parser to the same set of
 * sequences.
 */
#include "platform/windows/screen_ops.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/screen_model.h"

namespace zeb::platform {
namespace {

using Kind = ScreenOp::Kind;

// The operations as one text each, to compare a whole list at once.
std::vector<std::string> Describe(std::string_view output) {
  std::vector<std::string> out;
  for (const ScreenOp& op : ParseScreenOutput(output)) {
    switch (op.kind) {
      case Kind::kText:
        out.push_back("text " + std::string(op.text));
        break;
      case Kind::kGoTo:
        out.push_back("goto " + std::to_string(op.row) + "," + std::to_string(op.column));
        break;
      case Kind::kClear:
        out.push_back("clear");
        break;
      case Kind::kDeleteLine:
        out.push_back("delete line");
        break;
      case Kind::kInsertLine:
        out.push_back("insert line");
        break;
    }
  }
  return out;
}

TEST(ScreenOpsTest, ReadsWhatTheModelWrites) {
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> ops;
  };
  // Cursor visibility and unknown sequences yield no operation but still split the text around
  // them: "a", ESC[1m, "b" gives two texts, not "ab". A sequence cut off at the end is dropped,
  // and the text before it is kept.
  const Case cases[] = {
      {"nothing", "", {}},
      {"text", "abc", {"text abc"}},
      {"clear", "\x1b[H\x1b[2J", {"goto 1,1", "clear"}},
      {"position", "\x1b[5;5HPercent", {"goto 5,5", "text Percent"}},
      {"scroll keeping the last row",
       "\x1b[1;1H\x1b[M\x1b[24;1H\x1b[L",
       {"goto 1,1", "delete line", "goto 24,1", "insert line"}},
      {"cursor shown and hidden", "\x1b[?25lx\x1b[?25h", {"text x"}},
      {"UTF-8 text", "caf\xc3\xa9", {"text caf\xc3\xa9"}},
      {"an unknown sequence", "a\x1b[1mb", {"text a", "text b"}},
      {"cut off", "a\x1b[12", {"text a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(c.output), c.ops) << c.what;
}

// The model's own output for a title screen, drawn from row 25 (which scrolls first).
TEST(ScreenOpsTest, ModelOutputHoldsOnlyKnownOperations) {
  ScreenModel::Setup setup;
  setup.row = 25;
  setup.terminal = true;
  setup.text_on_terminal = true;
  ScreenModel model(setup);
  model.Print("first", After::kNewLine);
  model.Clear();
  // The escape byte inside printed text must come out as "?", so the text cannot clear the screen:
  // "title?[2J" stays one text operation.
  model.Print("title\x1b[2J", After::kNewLine);
  // IN.ZEB takes 6 columns and 8 blanks follow, so OUT.TXT starts at column 15.
  model.Print("IN.ZEB", After::kNextZone);
  model.Print("OUT.TXT", After::kNewLine);
  model.Move(14, 1);
  model.PlaceCursor();
  // The new line from row 24 scrolls again; the zone's blanks join the text around them.
  const std::vector<std::string> expected = {
      "goto 1,1",   "delete line", "goto 24,1",      "insert line", "goto 24,1",
      "text first", "goto 1,1",    "delete line",    "goto 24,1",   "insert line",
      "goto 1,1",   "clear",       "text title?[2J", "goto 2,1",    "text IN.ZEB        OUT.TXT",
      "goto 14,1"};
  EXPECT_EQ(Describe(model.terminal_output()), expected);
}

}  // namespace
}  // namespace zeb::platform
