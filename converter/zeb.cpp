// The program's own logic: the command line and start-up checks, the conversion loop and the
// progress display, in one straight run with three early ends and the normal one.
#include "converter/zeb.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "converter/command_line.h"
#include "converter/mapping.h"
#include "converter/progress.h"
#include "platform/console.h"
#include "platform/files.h"

namespace zeb {

namespace {

using platform::After;

constexpr int kInputFile = 1;
constexpr int kOutputFile = 2;

// The keyboard is polled at least once per this many input bytes, and at every display: a key
// stops the run within a fraction of a millisecond. Each piece (a block, or the part of one up
// to a display) is polled, so a block may be no larger.
constexpr std::size_t kPollInterval = std::size_t{256} * 1024;
static_assert(kBlockSize <= kPollInterval);
// A whole converted block goes into one output buffer, which the writer takes as it is.
static_assert(ConvertedCapacity(kBlockSize) <= platform::kOutputBufferSize);

constexpr std::size_t kPage = 4096;

// The blocks of a conversion done by the platform's threads (StartTransfer): each thread hands
// the next block over to the other when it has written one, and larger blocks mean fewer of
// those hand-offs. Measured on /dev/shm (1 GiB of records, the old output there), 512 KiB took
// about 0.1 of cat's CPU time less than 256 KiB; 1 MiB no less, and twice the memory.
constexpr std::size_t kTransferBlockSize = std::size_t{512} * 1024;

// The input block: page-aligned, and no larger than the file needs, so that a small file costs
// no more memory than it holds.
class InputBlock {
 public:
  explicit InputBlock(std::int64_t length)
      : memory_(std::make_unique_for_overwrite<unsigned char[]>(
            static_cast<std::size_t>(
                std::min<std::int64_t>(length, static_cast<std::int64_t>(kBlockSize))) +
            kPage)) {
    const auto address = reinterpret_cast<std::uintptr_t>(memory_.get());
    bytes_ = memory_.get() + (kPage - address % kPage) % kPage;
  }
  unsigned char* bytes() const { return bytes_; }

 private:
  std::unique_ptr<unsigned char[]> memory_;
  unsigned char* bytes_;
};

constexpr std::array<std::string_view, 9> kUsage = {
    "This utility will convert just about any ZEB formatted data (such as DEDuzo).",
    "ZEB will replace TABs with a vertical pipe and correct the",
    "record terminator from CR to CRLF.",
    "",
    "Usage:  ZEB  File1  OutFile",
    "",
    "zeb 1.0.0 - see the manual page zeb(1) for details.",
    "",
    "",
};

constexpr std::string_view kTitle = "ZEB to PC Data Conversion                    (c) zeb 2026";
static_assert(kTitle.size() == 57);

constexpr int kPercentRow = 5;
constexpr int kPercentColumn = 5;
constexpr std::string_view kPercentLabel = "Percent Complete:  ";

struct Names {
  std::string input_shown, output_shown;  // upper-cased, for the screen
  std::string input, output;              // as typed, for the file system
};

[[noreturn]] void PrintUsage() {
  for (std::string_view line : kUsage) platform::PrintText(line, After::kNewLine);
  platform::EndProgram();
}

Names TakeNames() {
  const std::string tail = platform::CommandTail();
  const std::string typed = platform::CommandTailAsTyped();
  const auto shown = SplitNames(tail);
  const auto as_typed = SplitNames(typed);
  if (!shown || !as_typed) PrintUsage();
  return Names{std::string(shown->input), std::string(shown->output), std::string(as_typed->input),
               std::string(as_typed->output)};
}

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
  platform::CloseAll();
  platform::MoveCursor(10, 5);
  platform::PrintText("Conversion Complete", After::kNewLine);
  platform::MoveCursor(14, 1);
  platform::EndProgram();
}

// Converts file 1 into file 2 piece by piece. A piece ends at a block's end or at the byte
// count of the next display; the keyboard is polled after each piece is read and converted and
// before it is written, so a key leaves the output holding exactly the bytes before that piece.
void Convert() {
  const std::int64_t length = platform::FileLength(kInputFile);
  const std::string separator = platform::DecimalSeparator();
  ProgressSchedule schedule(length);
  const auto show_reached = [&](std::int64_t done) {
    while (schedule.next() <= done) {
      ShowPercent(FormatNumber(schedule.Advance(), NumberPattern::kOneDecimal, separator));
    }
  };
  // A large file into a regular output goes block by block through threads of the platform's
  // own, each block read, converted and written on one core; here the displays follow the bytes
  // written, and a key stops it after the block being written.
  if (platform::StartTransfer(kInputFile, kOutputFile, length, kTransferBlockSize,
                              ConvertedCapacity(kTransferBlockSize), ConvertBlock)) {
    for (std::int64_t done = 0; done < length;) {
      const platform::TransferProgress progress =
          platform::AwaitTransfer(kOutputFile, std::min(schedule.next(), length));
      done = progress.done;
      if (progress.key) {
        platform::PollKey();  // takes the key that came
        show_reached(platform::StopTransfer(kOutputFile));
        StopByKey();
      }
      show_reached(done);
    }
    return;
  }
  const InputBlock block(length);
  unsigned char* const in = block.bytes();

  std::int64_t count = 0;
  while (count < length) {
    // Fewer bytes than asked for when the input failed: those are converted and written, and
    // the next read reports the failure.
    const std::size_t size =
        platform::ReadBytes(kInputFile, in,
                            static_cast<std::size_t>(std::min<std::int64_t>(
                                length - count, static_cast<std::int64_t>(kBlockSize))));
    for (std::size_t offset = 0; offset < size;) {
      const std::size_t end = SliceEnd(offset, size, count, schedule.next());
      unsigned char* const out =
          platform::OutputBuffer(kOutputFile, ConvertedCapacity(end - offset));
      const std::size_t converted = ConvertBlock(in + offset, end - offset, out);
      if (!platform::PollKey().empty()) StopByKey();
      // An output that could take nothing more for a while, and a key came meanwhile.
      if (!platform::WriteBytes(kOutputFile, out, converted)) StopByKey();
      count += static_cast<std::int64_t>(end - offset);
      offset = end;
      show_reached(count);
    }
  }
}

}  // namespace

[[noreturn]] void Run() {
  const Names names = TakeNames();

  if (platform::FindFile(names.input).empty()) {
    platform::PrintText(names.input_shown, After::kStay);
    platform::PrintText(" does not exist.", After::kNewLine);
    platform::PrintText("", After::kNewLine);
    platform::EndProgram();
  }
  // The input is opened before the old output is deleted, so that an output naming the input
  // itself (the same name, a hard link, a symbolic link) is refused as an open file.
  platform::OpenBinary(kInputFile, names.input, platform::Access::kRead);
  if (!platform::FindFile(names.output).empty()) platform::DeleteFile(names.output);
  platform::OpenBinary(kOutputFile, names.output, platform::Access::kCreate);

  platform::ClearScreen();
  platform::PrintText(kTitle, After::kNewLine);
  platform::PrintText("", After::kNewLine);
  platform::PrintText(names.input_shown, After::kNextZone);
  platform::PrintText(names.output_shown, After::kNewLine);

  Convert();
  ShowCompletion();
}

}  // namespace zeb
