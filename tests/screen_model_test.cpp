#include "platform/screen_model.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/posix/ecma48.h"
#include "tests/support/terminal.h"

namespace zeb::platform {
namespace {

ScreenModel StreamModel(int columns = 80) {
  ScreenModel::Setup setup;
  setup.columns = columns;
  setup.text_stream = true;
  return ScreenModel(setup);
}

// A model drawing on a terminal, and the emulator it draws on.
struct Drawn {
  explicit Drawn(int row = 1, int rows = 25, int columns = 80) : terminal(rows, columns) {
    ScreenModel::Setup setup;
    setup.rows = rows;
    setup.columns = columns;
    setup.row = row;
    setup.screen = true;
    setup.text_on_screen = true;
    model.emplace(setup);
  }
  void Show() {
    std::string bytes;
    AppendEcma48(model->screen_ops(), bytes);
    model->screen_ops().clear();
    terminal.Show(bytes);
  }
  test::Terminal terminal;
  std::optional<ScreenModel> model;
};

TEST(ScreenModelTest, ZoneMoveGoesToTheNextZoneThatLeavesRoom) {
  struct Case {
    int name_length;
    int row_after;
    int column_after;
  };
  const Case cases[] = {
      {0, 1, 15},  {1, 1, 15},  {13, 1, 15}, {14, 1, 29}, {27, 1, 29},
      {28, 1, 43}, {42, 1, 57}, {43, 1, 57}, {56, 2, 1},  {70, 2, 1},
  };
  for (const Case& c : cases) {
    ScreenModel model = StreamModel();
    const std::string name(static_cast<std::size_t>(c.name_length), 'N');
    model.Print(name, After::kNextZone);
    EXPECT_EQ(model.row(), c.row_after) << "name of " << c.name_length;
    EXPECT_EQ(model.column(), c.column_after) << "name of " << c.name_length;
    const std::string expected =
        c.row_after == 1
            ? name + std::string(static_cast<std::size_t>(c.column_after - 1 - c.name_length), ' ')
            : name + "\r\n";
    EXPECT_EQ(model.stream_text(), expected) << "name of " << c.name_length;
  }
}

TEST(ScreenModelTest, FitAndWrap) {
  struct Case {
    const char* what;
    int start_column;
    int length;
    bool line_end_first;  // the stream gets CR LF before the text
    int row_after;
    int column_after;
  };
  const Case cases[] = {
      {"fits exactly at the end", 61, 20, false, 1, 81},
      {"one too long starts a new line", 61, 21, true, 2, 22},
      {"at column 1 a long text wraps", 1, 100, false, 2, 21},
      {"a full row leaves the position after the last column", 1, 80, false, 1, 81},
      {"two full rows", 1, 160, false, 2, 81},
      {"too long for the rest, longer than a row", 70, 100, true, 3, 21},
  };
  for (const Case& c : cases) {
    ScreenModel model = StreamModel();
    const std::string before(static_cast<std::size_t>(c.start_column - 1), 'b');
    model.Print(before, After::kStay);
    const std::string text(static_cast<std::size_t>(c.length), 't');
    model.Print(text, After::kStay);
    EXPECT_EQ(model.row(), c.row_after) << c.what;
    EXPECT_EQ(model.column(), c.column_after) << c.what;
    EXPECT_EQ(model.stream_text(), before + (c.line_end_first ? "\r\n" : "") + text) << c.what;
  }
}

TEST(ScreenModelTest, TextEndingInTheLastColumnMakesNoEmptyRow) {
  Drawn d;
  d.model->Print(std::string(80, 'a'), After::kNewLine);
  d.model->Print("next", After::kNewLine);
  d.Show();
  EXPECT_EQ(d.terminal.Row(1), std::string(80, 'a'));
  EXPECT_EQ(d.terminal.Row(2), "next");
  EXPECT_EQ(d.model->row(), 3);
}

TEST(ScreenModelTest, ScrollingKeepsTheLastRow) {
  Drawn d;
  d.terminal.Show("\x1b[25;1HSTATUS\x1b[H");
  for (int i = 1; i <= 30; ++i) d.model->Print("line " + std::to_string(i), After::kNewLine);
  d.Show();
  EXPECT_EQ(d.terminal.Row(1), "line 8");
  EXPECT_EQ(d.terminal.Row(23), "line 30");
  EXPECT_EQ(d.terminal.Row(24), "");
  EXPECT_EQ(d.terminal.Row(25), "STATUS");
  EXPECT_EQ(d.model->row(), 24);
}

TEST(ScreenModelTest, PrintingFromTheLastRowStartsOneHigherAfterOneScroll) {
  Drawn d(25);
  for (int i = 1; i <= 24; ++i) d.terminal.Show("old " + std::to_string(i) + "\r\n");
  d.model->Print("hello", After::kStay);
  d.Show();
  EXPECT_EQ(d.terminal.Row(1), "old 2");
  EXPECT_EQ(d.terminal.Row(23), "old 24");
  EXPECT_EQ(d.terminal.Row(24), "hello");
  EXPECT_EQ(d.model->row(), 24);
}

TEST(ScreenModelTest, NewLineOnTheLastRowScrollsAndGoesOneHigher) {
  Drawn d;
  d.model->Print("top", After::kNewLine);
  d.model->Move(25, 1);
  d.model->Print("bottom", After::kNewLine);
  d.Show();
  EXPECT_EQ(d.model->row(), 24);
  EXPECT_EQ(d.terminal.Row(25), "bottom");
  EXPECT_EQ(d.terminal.Row(1), "");  // "top" scrolled away
}

TEST(ScreenModelTest, ClearMoveAndPrintLandWhereTheyShould) {
  Drawn d;
  d.terminal.Show("garbage everywhere");
  d.model->Clear();
  d.model->Move(5, 5);
  d.model->Print("Percent Complete:  ", After::kStay);
  d.model->Print("12.5", After::kNewLine);
  d.model->Move(14, 1);
  d.model->PlaceCursor();
  d.Show();
  EXPECT_EQ(d.terminal.Row(1), "");
  EXPECT_EQ(d.terminal.Row(5), "    Percent Complete:  12.5");
  EXPECT_EQ(d.terminal.CursorRow(), 14);
  EXPECT_EQ(d.terminal.CursorColumn(), 1);
}

TEST(ScreenModelTest, OutsideBytesNeverReachTheTerminalAsControls) {
  Drawn d;
  const std::string text =
      "a\x1b[2Jb\x9b"
      "1mc\xc3\xa9"
      "d\xff\x07";
  d.model->Print(text, After::kStay);
  d.Show();
  EXPECT_EQ(d.terminal.Row(1),
            "a?[2Jb?1mc\xc3\xa9"
            "d??");
  EXPECT_EQ(d.model->column(), 15);  // 14 cells: é is one
  // Names that would reorder or hide what follows them are shown as "?" too.
  Drawn bidi;
  bidi.model->Print(
      "a\xe2\x80\xae"
      "gpj.exe\xe2\x80\x8b",
      After::kStay);
  bidi.Show();
  EXPECT_EQ(bidi.terminal.Row(1), "a?gpj.exe?");

  // A redirected output gets the same cells: it may end on a terminal too.
  ScreenModel model = StreamModel();
  model.Print(text, After::kStay);
  EXPECT_EQ(model.stream_text(),
            "a?[2Jb?1mc\xc3\xa9"
            "d??");
  EXPECT_TRUE(model.screen_ops().empty());
}

// Names of East Asian wide characters: the model counts the cells the terminal fills, so the
// zones and the wrap land where the terminal puts them.
TEST(ScreenModelTest, WideCharactersTakeTwoCells) {
  const std::string data = "\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf.zeb";  // データ.zeb
  const std::string kan = "\xe6\xbc\xa2";                               // 漢
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += kan;
  {
    Drawn d;
    d.model->Print(data, After::kNextZone);
    d.model->Print("OUT", After::kNewLine);
    d.Show();
    // Ten cells: the output name in the zone at column 15.
    EXPECT_EQ(d.terminal.Row(1), data + "    OUT");
    EXPECT_EQ(d.model->row(), 2);
  }
  {
    // Forty wide characters fill a row of 80 exactly: no wrap of their own, and the zone move
    // then starts a new line.
    Drawn d;
    d.model->Print(forty, After::kNextZone);
    d.model->Print("OUT", After::kNewLine);
    d.Show();
    EXPECT_EQ(d.terminal.Row(1), forty);
    EXPECT_EQ(d.terminal.Row(2), "OUT");
    EXPECT_EQ(d.terminal.Row(3), "");
  }
  {
    // A wide character that finds one cell left in the row starts the next one.
    Drawn d;
    d.model->Print(std::string(79, 'a') + kan + "b", After::kStay);
    d.Show();
    EXPECT_EQ(d.terminal.Row(1), std::string(79, 'a'));
    EXPECT_EQ(d.terminal.Row(2), kan + "b");
    EXPECT_EQ(d.model->row(), 2);
    EXPECT_EQ(d.model->column(), 4);
    EXPECT_EQ(d.terminal.CursorColumn(), 4);
  }
  {
    // A screen of one column cannot hold one at all: it shows as "?" and the position stays
    // on the screen.
    Drawn d(1, 5, 1);
    d.model->Print(kan + "b", After::kStay);
    d.Show();
    EXPECT_EQ(d.terminal.Row(1), "?");
    EXPECT_EQ(d.terminal.Row(2), "b");
    EXPECT_EQ(d.model->column(), 2);
  }
}

TEST(ScreenModelTest, ResizeKeepsThePositionOnTheScreen) {
  ScreenModel model = StreamModel();
  model.Move(20, 70);
  model.Resize(10, 40);
  EXPECT_EQ(model.row(), 10);
  EXPECT_EQ(model.column(), 40);
  model.Print("text that wraps on the narrow screen", After::kNewLine);
  EXPECT_LE(model.row(), 10);
}

}  // namespace
}  // namespace zeb::platform
