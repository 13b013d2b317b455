/*
 * Checks how names are turned into text that can be put on a screen, and how many cells that text
 * takes. NextCharacter is given a start index, appends the shown form to a string and returns the
 * cells and the index of the next character. The first two tests check it on single characters and
 * on malformed bytes; the last checks the totals CellCount gives for whole names.
 */
#include "platform/text_cells.h"

#include <gtest/gtest.h>

#include <string>

namespace zeb::platform {
namespace {

// How one character of a name is shown, and the cells it takes.
TEST(TextCellsTest, EachCharacterAsTheScreenShowsIt) {
  struct Case {
    const char* what;
    // The UTF-8 bytes of a single character, or one stray byte.
    std::string text;
    std::string shown;
    // A "?" takes one cell even when the character it replaces has no width, as with U+200B. Zero
    // is left for combining marks, which are passed through unchanged.
    int cells;
  };
  const Case cases[] = {
      {"a letter", "a", "a", 1},
      {"a blank", " ", " ", 1},
      {"a control", "\x1b", "?", 1},
      {"DEL", "\x7f", "?", 1},
      {"a C1 control (U+009B, CSI)", "\xc2\x9b", "?", 1},
      {"no-break space", "\xc2\xa0", "\xc2\xa0", 1},
      {"e acute", "\xc3\xa9", "\xc3\xa9", 1},
      {"a stray continuation byte", "\x80", "?", 1},
      {"right-to-left override (U+202E)", "\xe2\x80\xae", "?", 1},
      {"left-to-right isolate (U+2066)", "\xe2\x81\xa6", "?", 1},
      {"right-to-left mark (U+200F)", "\xe2\x80\x8f", "?", 1},
      {"zero width space (U+200B)", "\xe2\x80\x8b", "?", 1},
      {"zero width joiner (U+200D)", "\xe2\x80\x8d", "?", 1},
      {"byte order mark (U+FEFF)", "\xef\xbb\xbf", "?", 1},
      {"soft hyphen (U+00AD)", "\xc2\xad", "?", 1},
      {"line separator (U+2028)", "\xe2\x80\xa8", "?", 1},
      {"Hangul filler (U+3164)", "\xe3\x85\xa4", "?", 1},
      {"a tag character (U+E0041)", "\xf3\xa0\x81\x81", "?", 1},
      {"a noncharacter (U+FFFE)", "\xef\xbf\xbe", "?", 1},
      // Default ignorable code points that are no format characters, and the format characters
      // of Unicode 15.
      {"a variation selector (U+FE0F)", "\xef\xb8\x8f", "?", 1},
      {"a variation selector supplement (U+E0100)", "\xf3\xa0\x84\x80", "?", 1},
      {"a Mongolian free variation selector (U+180B)", "\xe1\xa0\x8b", "?", 1},
      {"the fourth Mongolian free variation selector (U+180F)", "\xe1\xa0\x8f", "?", 1},
      {"a Khmer inherent vowel (U+17B4)", "\xe1\x9e\xb4", "?", 1},
      {"an unassigned default ignorable (U+2065)", "\xe2\x81\xa5", "?", 1},
      {"an unassigned default ignorable (U+FFF0)", "\xef\xbf\xb0", "?", 1},
      {"an Egyptian hieroglyph format control (U+13439)", "\xf0\x93\x90\xb9", "?", 1},
      {"a combining mark of Unicode 15 (U+11F00)", "\xf0\x91\xbc\x80", "\xf0\x91\xbc\x80", 0},
      {"a CJK ideograph takes two cells", "\xe6\xbc\xa2", "\xe6\xbc\xa2", 2},
      {"katakana takes two cells", "\xe3\x83\x87", "\xe3\x83\x87", 2},
      {"a fullwidth letter takes two cells", "\xef\xbc\xa1", "\xef\xbc\xa1", 2},
      {"a combining acute accent takes none", "\xcc\x81", "\xcc\x81", 0},
      {"a Greek letter", "\xce\xb1", "\xce\xb1", 1},
  };
  for (const Case& c : cases) {
    // Fresh for each case, because NextCharacter appends to it.
    std::string shown;
    const ShownCharacter got = NextCharacter(c.text, 0, shown);
    EXPECT_EQ(shown, c.shown) << c.what;
    EXPECT_EQ(got.cells, c.cells) << c.what;
    // A byte that is no part of a character is one "?" of its own; a character, one however
    // long.
    const bool malformed = c.text.size() > 1 && c.shown == "?" && c.cells == 1 &&
                           (static_cast<unsigned char>(c.text[0]) & 0xC0) != 0xC0;
    // A valid character is consumed whole even when shown as "?": U+202E has the lead byte E2, so
    // next must be 3, not 1.
    EXPECT_EQ(got.next, malformed ? 1u : c.text.size()) << c.what;
  }
}

// Bytes that make no character are shown one "?" each, and what follows them is read anew.
TEST(TextCellsTest, MalformedBytesOneAtATime) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  // The expected text has one "?" per bad byte: ED A0 80 would decode to the surrogate U+D800 and
  // gives three. F5 80 80 80 would be 0x140000, above 0x10FFFF, and gives four. The letter after a
  // cut-off sequence must survive, so a lead byte may not swallow what follows it.
  const Case cases[] = {
      {"a truncated sequence", "\xe6\xbc", "??"},
      {"a truncated sequence before a letter",
       "\xe6\xbc"
       "a",
       "??a"},
      {"an overlong slash", "\xc0\xaf", "??"},
      {"a surrogate", "\xed\xa0\x80", "???"},
      {"a lead byte past U+10FFFF", "\xf5\x80\x80\x80", "????"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Each call starts where the last one ended, and shown collects the results. The loop ends
    // only because next moves forward by at least one byte, even on malformed input.
    for (std::size_t i = 0; i < c.text.size();) i = NextCharacter(c.text, i, shown).next;
    EXPECT_EQ(shown, c.shown) << c.what;
  }
}

TEST(TextCellsTest, CellsOfWholeNames) {
  EXPECT_EQ(CellCount("in.zeb"), 6);
  // Three katakana characters at two cells each, plus four for ".zeb": 6 + 4 = 10, though the name
  // has 13 bytes.
  EXPECT_EQ(CellCount("\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf.zeb"), 10);  // データ.zeb
  // The accent adds no cell, so the decomposed e counts 1 + 0, and t and the composed letter 1
  // each.
  EXPECT_EQ(CellCount("e\xcc\x81t\xc3\xa9"), 3);                         // e + accent, t, é
  // The "?" takes 1 cell and "cod.exe" 7. The literal is split because a hex escape runs on
  // through every hex digit, and the "c" would become part of it.
  EXPECT_EQ(CellCount("\xe2\x80\xae"
                      "cod.exe"),
            8);  // U+202E shown as one ?
}

}  // namespace
}  // namespace zeb::platform
