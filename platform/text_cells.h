// How text from outside the program is shown on a screen: each character in the cells it takes,
// and everything that could act as a control, or hide or disguise what a name says, as "?".
// No system calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zeb::platform {

struct ShownCharacter {
  std::size_t next = 0;  // the index after the character in the text
  int cells = 0;         // 0 for a combining mark, 2 for an East Asian wide character, else 1
};

// The character of `text` at `index`, as the screen shows it: appends it to `shown` and says
// where the next one starts and how many cells it takes. A control, a byte that is no part of a
// well-formed UTF-8 character, and the characters that show nothing or reorder what follows
// (format and bidirectional controls such as U+202E, U+200B, U+FEFF, line and paragraph
// separators, fillers, noncharacters) are shown as "?", one cell each. So nothing from outside
// reaches a screen as a control.
ShownCharacter NextCharacter(std::string_view text, std::size_t index, std::string& shown);

// `name` as a message shows it: every control, stray byte and character that could act as one
// (or disguise the name) as "?", as NextCharacter() shows them.
std::string ShownName(std::string_view name);

// The number of printable ASCII bytes (shown as they are, a cell each) from `index` on.
std::size_t PlainRun(std::string_view text, std::size_t index);

// The cells `text` fills when shown.
int CellCount(std::string_view text);

}  // namespace zeb::platform
