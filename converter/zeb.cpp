// The program's own logic: the command line and start-up checks, then the conversion with its
// progress display, in one straight run with three early ends and the normal one.
#include "converter/zeb.h"

#include <cstdint>
#include <string>

#include "converter/command_line.h"
#include "converter/conversion.h"
#include "converter/screens.h"
#include "platform/console.h"
#include "platform/files.h"

namespace zeb {

namespace {

constexpr int kInputFile = 1;
constexpr int kOutputFile = 2;

struct Names {
  std::string input_shown, output_shown;  // upper-cased, for the screen
  std::string input, output;              // as typed, for the file system
};

Names TakeNames() {
  const std::string tail = platform::CommandTail();
  const std::string typed = platform::CommandTailAsTyped();
  const auto shown = SplitNames(tail);
  const auto as_typed = SplitNames(typed);
  if (!shown || !as_typed) ShowUsage();
  return Names{std::string(shown->input), std::string(shown->output), std::string(as_typed->input),
               std::string(as_typed->output)};
}

}  // namespace

[[noreturn]] void Run() {
  const Names names = TakeNames();
  if (platform::FindFile(names.input).empty()) ShowMissingInput(names.input_shown, names.input);
  // The input is opened before the old output is deleted, so that an output naming the input
  // itself (the same name, a hard link, a symbolic link) is refused as an open file.
  platform::OpenBinary(kInputFile, names.input, platform::Access::kRead);
  // Everything the conversion needs is had before the old output is touched. The length is
  // taken once: an input still growing is converted to the length its memory was sized for.
  const std::int64_t length = platform::FileLength(kInputFile);
  const BlockMemory memory(length);
  if (!platform::FindFile(names.output).empty()) platform::DeleteFile(names.output);
  platform::OpenBinary(kOutputFile, names.output, platform::Access::kCreate);

  ShowTitle(names.input_shown, names.output_shown);
  Convert(memory, length);
  ShowCompletion();
}

}  // namespace zeb
