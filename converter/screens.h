// What the converter shows: the usage text, the missing input, the title screen, the percentage
// at row 5, the key stop at row 15 and the completion screen.
#pragma once

#include <string_view>

namespace zeb {

// Prints the usage text where the cursor is and ends the program.
[[noreturn]] void ShowUsage();

// Prints `shown` (the input name) and " does not exist." and an empty line, and ends the
// program; standard error may have that line too, after `typed` (the name as typed).
[[noreturn]] void ShowMissingInput(std::string_view shown, std::string_view typed);

// Clears the screen and shows the title and the two names.
void ShowTitle(std::string_view input_shown, std::string_view output_shown);

// Shows "Percent Complete:  " and `text` at row 5, column 5.
void ShowPercent(std::string_view text);

// Shows "Key Pressed...Terminating . . ." at row 15, closes the files and ends the program.
[[noreturn]] void StopByKey();

// Shows 100 at row 5, closes the files, shows "Conversion Complete" at row 10 and ends the
// program with the cursor at row 14, column 1.
[[noreturn]] void ShowCompletion();

}  // namespace zeb
