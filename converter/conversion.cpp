#include "converter/conversion.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "converter/block_loop.h"
#include "converter/mapping.h"
#include "converter/progress.h"
#include "converter/screens.h"
#include "converter/sizes.h"
#include "platform/console.h"
#include "platform/files.h"

namespace zeb {

namespace {

constexpr int kInputFile = 1;
constexpr int kOutputFile = 2;

// The displays of the percentage, each shown once the byte count reaches it. The display never
// holds the conversion: what was printed goes out with the next send as far as the screen takes
// it, and while the screen holds back an older display for want of room, a display is not queued
// behind it but kept as the newest, replaced by the next, and shown once the screen takes more.
class Displays {
 public:
  explicit Displays(std::int64_t length)
      : schedule_(length), separator_(platform::DecimalSeparator()) {}

  // The byte count of the next display; past the length when there is none.
  std::int64_t next() const { return schedule_.next(); }

  void ShowReached(std::int64_t count) {
    while (schedule_.next() <= count) {
      newest_ = FormatNumber(schedule_.Advance(), NumberPattern::kOneDecimal, separator_);
      ShowNewest();
    }
    ShowNewest();
  }

 private:
  // Printed for the next send (the key polls and the waits send what was printed), unless the
  // screen holds back an older display.
  void ShowNewest() {
    if (newest_.empty() || platform::DisplayHeldBack()) return;
    ShowPercent(newest_);
    newest_.clear();
  }

  ProgressSchedule schedule_;
  std::string separator_;
  std::string newest_;  // reached and not yet shown: the screen had no room
};

// A read of the input, from any thread.
BlockRead<int> ReadInput(unsigned char* to, std::size_t size, std::int64_t offset) {
  const platform::IoResult read = platform::ReadAt(kInputFile, to, size, offset);
  if (read.bytes < size) return {read.bytes, read.error};
  return {read.bytes, std::nullopt};
}

// zeb's files on the main thread: the keyboard is polled before each piece is written, and
// every display the piece's bytes reach is shown, in order, as soon as it is written. A regular
// output takes a block (or the rest of the file) in one write: each write costs a disk's file
// system several microseconds, which one write per display made the larger part of a small
// file's run. A pipe or device gets pieces that end at a block's end or at the byte of the next
// display, so that a reader sees each display's bytes when it is shown. A failed write ends the
// program with the report there.
class MainThreadFiles {
 public:
  using Failure = int;

  explicit MainThreadFiles(Displays& displays)
      : displays_(displays),
        whole_(platform::WholeWriteLimit(kOutputFile)),
        whole_blocks_(platform::KindOf(kOutputFile) == platform::FileKind::kRegular) {}

  BlockRead<int> Read(unsigned char* to, std::size_t size, std::int64_t offset) {
    return ReadInput(to, size, offset);
  }
  std::size_t PieceEnd(std::int64_t offset, std::size_t from, std::size_t size) const {
    if (whole_blocks_) return size;
    return SliceEnd(from, size, offset + static_cast<std::int64_t>(from), displays_.next());
  }
  bool Stopping() { return !platform::PollKey().empty(); }
  void Counted(std::int64_t count) { displays_.ShowReached(count); }

  // A pipe is written in parts it takes whole or not at all, none ending between a CR and the
  // LF after it: a key or a signal that stops the run while the pipe is full leaves it holding
  // whole converted bytes.
  LoopEnd<int> Write(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      std::size_t part = whole_ == 0 ? size : std::min(size, whole_);
      if (part < size && part > 1 && data[part - 1] == '\r') --part;
      if (!platform::WriteBytes(kOutputFile, data, part)) return {Step::kStopped, 0};
      data += part;
      size -= part;
    }
    return {};
  }

 private:
  Displays& displays_;
  std::size_t whole_;
  bool whole_blocks_;
};

// zeb's files on the lanes. The main thread waits on the keyboard and on the lanes, and shows
// each display once the bytes written pass it. A lane starts the write-back of what it wrote
// once it has passed the turn, off the path the writes wait on.
class LaneFiles {
 public:
  using Failure = int;
  using ThreadScope = platform::ThreadStart;

  BlockRead<int> Read(unsigned char* to, std::size_t size, std::int64_t offset) {
    return ReadInput(to, size, offset);
  }
  LoopEnd<int> Write(const unsigned char* data, std::size_t size) {
    const platform::IoResult written = platform::WriteOut(kOutputFile, data, size);
    if (written.error == 0) return {};
    return {Step::kWrite, written.error};
  }
  bool Stopping() { return key_.load(); }

  void Counted(std::int64_t count) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      done_ = count;
      wake = wake_at_ >= 0 && done_ >= wake_at_;
      if (wake) wake_at_ = -1;
    }
    if (wake) platform::WakeKeyWait();
  }
  std::optional<int> PassedTurn(std::int64_t written) {
    const int error = platform::StartWriteBack(kOutputFile, written);
    if (error == 0) return std::nullopt;
    return error;
  }
  void Wake() { platform::WakeKeyWait(); }

  // The main thread's side: a key was seen (the next turn stops), the bytes done, and the count
  // at which the lanes are to wake it.
  void KeySeen() { key_ = true; }
  std::int64_t done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  void WakeAt(std::int64_t count) {
    std::lock_guard lock(mutex_);
    wake_at_ = count;
  }

 private:
  std::atomic<bool> key_{false};
  std::mutex mutex_;
  std::int64_t done_ = 0;  // input bytes converted and written
  std::int64_t wake_at_ = -1;
};

// The main thread's part while the lanes run: the displays and the keyboard, until the lanes
// have ended or a signal or the console ends the run. Then, with the lanes joined, the run ends
// by that; else what ended the lanes is returned.
LoopEnd<int> Supervise(Lanes<LaneFiles>& lanes, LaneFiles& files, Displays& displays) {
  platform::HoldEnds hold;
  for (;;) {
    if (hold.kept()) break;
    displays.ShowReached(files.done());
    if (lanes.running() == 0) break;
    files.WakeAt(displays.next());
    if (files.done() >= displays.next()) continue;
    if (platform::AwaitKeyOrWake()) {
      platform::PollKey();  // takes the key that came
      files.KeySeen();
    }
  }
  const LoopEnd<int> end = lanes.Finish();
  if (const std::optional<platform::RunEnd> run_end = hold.Release()) platform::EndRun(*run_end);
  displays.ShowReached(files.done());
  return end;
}

// Converts on the lanes when the input is large, its output a regular file and the lanes can
// be had; else on the main thread.
LoopEnd<int> ConvertAll(const BlockMemory& memory, std::int64_t length, Displays& displays) {
  if (memory.lanes() == kLanes && length >= kLanesFrom &&
      platform::KindOf(kOutputFile) == platform::FileKind::kRegular) {
    // A key that is there before the lanes start stops the run before any block is written, as
    // the main thread's own loop would: the lanes look for one only at their turns.
    if (!platform::PollKey().empty()) return {Step::kStopped, 0};
    LaneFiles files;
    Lanes<LaneFiles> lanes(files, length, memory.block_size());
    if (lanes.Start(memory)) return Supervise(lanes, files, displays);
  }
  MainThreadFiles files(displays);
  return ConvertOnOneLane(files, memory, length);
}

}  // namespace

void Convert(const BlockMemory& memory, std::int64_t length) {
  Displays displays(length);
  const LoopEnd<int> end = ConvertAll(memory, length, displays);
  switch (end.step) {
    case Step::kDone:
      return;
    case Step::kStopped:
      StopByKey();
    case Step::kRead:
      platform::FailRead(kInputFile, end.failure);
    case Step::kWrite:
      platform::FailWrite(kOutputFile, end.failure);
  }
}

}  // namespace zeb
