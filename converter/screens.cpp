#include "converter/screens.h"

#include <array>
#include <string>
#include <string_view>

#include "converter/progress.h"
#include "platform/console.h"
#include "platform/files.h"

// Where the usage text sends the reader; the Windows build has its manual beside zeb.exe.
#ifndef ZEB_MANUAL_PLACE
#define ZEB_MANUAL_PLACE "the manual page zeb(1)"
#endif

namespace zeb {

namespace {

using platform::After;

constexpr std::array<std::string_view, 9> kUsage = {
    "This utility will convert just about any ZEB formatted data (such as DEDuzo).",
    "ZEB will replace TABs with a vertical pipe and correct the",
    "record terminator from CR to CRLF.",
    "",
    "Usage:  ZEB  File1  OutFile",
    "",
    "zeb " ZEB_VERSION " - see " ZEB_MANUAL_PLACE " for details.",
    "",
    "",
};

constexpr std::string_view kTitle = "ZEB to PC Data Conversion                    (c) zeb 2026";
// Pins the padding: 25 characters, 20 spaces and 12 characters make 57.
static_assert(kTitle.size() == 57);

constexpr int kPercentRow = 5;
constexpr int kPercentColumn = 5;
constexpr std::string_view kPercentLabel = "Percent Complete:  ";

}  // namespace

[[noreturn]] void ShowUsage() {
  for (std::string_view line : kUsage) platform::PrintText(line, After::kNewLine);
  platform::EndProgram();
}

[[noreturn]] void ShowMissingInput(std::string_view shown, std::string_view typed) {
  constexpr std::string_view kDoesNotExist = " does not exist.";
  platform::PrintText(shown, After::kStay);
  platform::PrintText(kDoesNotExist, After::kNewLine);
  platform::PrintText("", After::kNewLine);
  // A script whose standard output goes to a file, or that does not read the screen, still sees
  // it, with the name as it was typed.
  platform::AlsoOnStandardError(typed, std::string(shown) + std::string(kDoesNotExist));
  platform::EndProgram();
}

void ShowTitle(std::string_view input_shown, std::string_view output_shown) {
  platform::ClearScreen();
  platform::PrintText(kTitle, After::kNewLine);
  platform::PrintText("", After::kNewLine);
  platform::PrintText(input_shown, After::kNextZone);
  platform::PrintText(output_shown, After::kNewLine);
}

// Goes back to the same cell on each call, so a new figure overwrites the last; the label takes 19
// columns, which puts `text` at column 24.
void ShowPercent(std::string_view text) {
  platform::MoveCursor(kPercentRow, kPercentColumn);
  platform::PrintText(kPercentLabel, After::kStay);
  platform::PrintText(text, After::kNewLine);
}

[[noreturn]] void StopByKey() {
  platform::MoveCursor(15, 1);
  platform::PrintText("Key Pressed...Terminating . . .", After::kNewLine);
  platform::PrintText("", After::kNewLine);
  platform::CloseAll();
  platform::EndProgram();
}

[[noreturn]] void ShowCompletion() {
  ShowPercent(FormatNumber(100.0f, NumberPattern::kWhole));
  // Out at once where the screen takes it; the output is closed, on the disk, whatever the
  // screen does, and the end waits for the screen.
  (void)platform::SendPrinted();
  platform::CloseAll();
  platform::MoveCursor(10, 5);
  platform::PrintText("Conversion Complete", After::kNewLine);
  platform::MoveCursor(14, 1);
  platform::EndProgram();
}

}  // namespace zeb
