#include "converter/conversion.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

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

std::size_t RoundUpToPage(std::size_t size) {
  return (size + kPage - 1) / kPage * kPage;
}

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

// The loop, the same for every lane and every way of running it: the lane's blocks in order
// (every `step`-th from `first`), each read, then piece by piece mapped, checked for a key,
// written and counted. A read that failed before any byte came ends the run before the keyboard
// is looked at; one that failed later ends it after the bytes read before it are written. `Run`
// decides what the steps that differ do: whose turn it is to write, where a piece ends, what a
// key is, how a piece is written and counted, and what a failure or the end does.
template <class Run>
void ConvertBlocks(Run& run, const ConversionMemory::Lane& lane, std::int64_t first,
                   std::int64_t step) {
  const std::int64_t length = run.length();
  const auto block = static_cast<std::int64_t>(run.block_size());
  for (std::int64_t k = first;; k += step) {
    const std::int64_t offset = k * block;
    if (offset >= length) return;
    const auto size = static_cast<std::size_t>(std::min(block, length - offset));
    const platform::IoResult read = platform::ReadAt(kInputFile, lane.in, size, offset);
    std::size_t from = 0;
    std::size_t to = run.PieceEnd(offset, from, read.bytes);
    std::size_t made = ConvertBlock(lane.in, to, lane.out);
    if (!run.TakeTurn(k)) return;
    if (read.bytes == 0) return run.ReadFailed(read.error);
    for (;;) {
      if (run.KeyPressed()) return run.Stopped();
      if (!run.Write(lane.out, made)) return;
      run.Counted(offset + static_cast<std::int64_t>(to));
      if (to == read.bytes) break;
      from = to;
      to = run.PieceEnd(offset, from, read.bytes);
      made = ConvertBlock(lane.in + from, to - from, lane.out);
    }
    if (read.bytes < size) return run.ReadFailed(read.error);
    run.PassTurn(k);
  }
}

// The loop on the main thread: the keyboard is polled before each piece is written, and every
// display the piece's bytes reach is shown, in order, as soon as it is written. A regular output
// takes a block (or the rest of the file) in one write: each write costs a disk's file system
// several microseconds, which one write per display made the larger part of a small file's run.
// A pipe or device gets pieces that end at a block's end or at the byte of the next display, so
// that a reader sees each display's bytes when it is shown. A key, a failed read or a failed
// write ends the program at once.
class MainThreadRun {
 public:
  MainThreadRun(std::int64_t length, std::size_t block, Displays& displays)
      : length_(length),
        block_(block),
        displays_(displays),
        whole_(platform::WholeWriteLimit(kOutputFile)),
        whole_blocks_(platform::KindOf(kOutputFile) == platform::FileKind::kRegular) {}

  std::int64_t length() const { return length_; }
  std::size_t block_size() const { return block_; }

  std::size_t PieceEnd(std::int64_t offset, std::size_t from, std::size_t size) const {
    if (whole_blocks_) return size;
    return SliceEnd(from, size, offset + static_cast<std::int64_t>(from), displays_.next());
  }
  bool TakeTurn(std::int64_t) { return true; }
  bool KeyPressed() { return !platform::PollKey().empty(); }
  [[noreturn]] void Stopped() { StopByKey(); }
  [[noreturn]] void ReadFailed(int error) { platform::FailRead(kInputFile, error); }
  void Counted(std::int64_t count) { displays_.ShowReached(count); }
  void PassTurn(std::int64_t) {}

  // A pipe is written in parts it takes whole or not at all, none ending between a CR and the
  // LF after it: a key or a signal that stops the run while the pipe is full leaves it holding
  // whole converted bytes.
  bool Write(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      std::size_t part = whole_ == 0 ? size : std::min(size, whole_);
      if (part < size && part > 1 && data[part - 1] == '\r') --part;
      if (!platform::WriteBytes(kOutputFile, data, part)) StopByKey();
      data += part;
      size -= part;
    }
    return true;
  }

 private:
  std::int64_t length_;
  std::size_t block_;
  Displays& displays_;
  std::size_t whole_;
  bool whole_blocks_;
};

// The loop on two lanes of their own. Each lane reads and maps its block while the other
// writes, then waits for its turn; the turns go round in the blocks' order, so the writes follow
// the file's order. At its turn a lane stops when a key was seen, and a failure stops both: what
// ended the run is what came first in that order. The main thread waits on the keyboard and on
// the lanes, and shows each display once the bytes written pass it. A lane starts the write-back
// of what it wrote once it has passed the turn, off the path the writes wait on; a failure of
// it ends the run at that lane's next turn (or at its end), as a failed write would. A signal or
// a console that fails meanwhile comes back to the main thread's loop, which stops and joins the
// lanes before the run ends by it.
class LanesRun {
 public:
  LanesRun(std::int64_t length, std::size_t block) : length_(length), block_(block) {}
  // Also on the way out of an exception: the lanes stop at their next turn.
  ~LanesRun() { Abandon(); }
  LanesRun(const LanesRun&) = delete;
  LanesRun& operator=(const LanesRun&) = delete;

  std::int64_t length() const { return length_; }
  std::size_t block_size() const { return block_; }

  // Starts the lanes; false when the threads cannot be had (nothing is read or written then).
  bool Start(const ConversionMemory& memory) {
    try {
      for (int i = 0; i < kLanes; ++i) {
        threads_[i] = std::thread([this, &memory, i] {
          const platform::ThreadStart thread_start;
          ConvertBlocks(*this, memory.lane(i), i, kLanes);
          if (write_back_error_[i] != 0) End(Ending::kWriteFailed, write_back_error_[i]);
          LaneEnded();
        });
      }
    } catch (const std::system_error&) {
      Abandon();
      return false;
    } catch (const std::bad_alloc&) {
      Abandon();
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      turn_ = 0;
    }
    turn_changed_.notify_all();
    return true;
  }

  // The main thread's part: the displays and the keyboard, until the lanes have ended or a
  // signal or the console ends the run. Then, with the lanes joined, the run ends by that, a
  // failure is reported, or a key stops the run; else every byte is converted.
  void Supervise(Displays& displays) {
    platform::HoldEnds hold;
    for (;;) {
      if (hold.kept()) break;
      const State now = Now();
      displays.ShowReached(now.done);
      if (now.lanes_running == 0) break;
      {
        std::lock_guard lock(mutex_);
        wake_at_ = displays.next();
      }
      if (Now().done >= displays.next()) continue;
      if (platform::AwaitKeyOrWake()) {
        platform::PollKey();  // takes the key that came
        std::lock_guard lock(mutex_);
        key_ = true;
      }
    }
    Abandon();
    if (const std::optional<platform::RunEnd> run_end = hold.Release()) platform::EndRun(*run_end);
    const State end = Now();
    displays.ShowReached(end.done);
    switch (end.ending) {
      case Ending::kNone:
        return;
      case Ending::kKey:
        StopByKey();
      case Ending::kReadFailed:
        platform::FailRead(kInputFile, end.error);
      case Ending::kWriteFailed:
        platform::FailWrite(kOutputFile, end.error);
    }
  }

  // The steps of the loop that differ on the lanes.
  std::size_t PieceEnd(std::int64_t, std::size_t, std::size_t size) const { return size; }

  bool TakeTurn(std::int64_t k) {
    {
      std::unique_lock lock(mutex_);
      turn_changed_.wait(lock, [&] { return turn_ == k || ended_; });
      if (ended_) return false;
    }
    const int write_back = write_back_error_[k % kLanes];
    if (write_back == 0) return true;
    End(Ending::kWriteFailed, write_back);
    return false;
  }

  bool KeyPressed() {
    std::lock_guard lock(mutex_);
    return key_;
  }

  void Stopped() { End(Ending::kKey, 0); }
  void ReadFailed(int error) { End(Ending::kReadFailed, error); }

  bool Write(const unsigned char* data, std::size_t size) {
    const platform::IoResult written = platform::WriteOut(kOutputFile, data, size);
    written_ += static_cast<std::int64_t>(written.bytes);
    if (written.error == 0) return true;
    End(Ending::kWriteFailed, written.error);
    return false;
  }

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

  void PassTurn(std::int64_t k) {
    const std::int64_t written = written_;  // the turn's holder alone changes it
    {
      std::lock_guard lock(mutex_);
      turn_ = k + 1;
    }
    turn_changed_.notify_all();
    write_back_error_[k % kLanes] = platform::StartWriteBack(kOutputFile, written);
  }

 private:
  enum class Ending { kNone, kKey, kReadFailed, kWriteFailed };

  struct State {
    std::int64_t done;
    int lanes_running;
    Ending ending;
    int error;
  };

  State Now() {
    std::lock_guard lock(mutex_);
    return {done_, lanes_running_, ending_, error_};
  }

  // The first ending in the blocks' order is the one that counts: the lanes take their turns
  // one after the other, and none takes one after it.
  void End(Ending ending, int error) {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) {
        ended_ = true;
        ending_ = ending;
        error_ = error;
      }
    }
    turn_changed_.notify_all();
  }

  void LaneEnded() {
    {
      std::lock_guard lock(mutex_);
      --lanes_running_;
    }
    platform::WakeKeyWait();
  }

  // Stops the lanes at their next turn and waits for them. Lanes that started before another
  // could not end without having read anything, as no turn was given yet.
  void Abandon() {
    End(Ending::kNone, 0);
    Join();
  }

  void Join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  std::int64_t length_;
  std::size_t block_;
  std::thread threads_[kLanes];

  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::int64_t turn_ = -1;  // the block whose write comes next; -1 until every lane runs
  bool key_ = false;        // a key was seen: the next turn stops
  bool ended_ = false;      // a key stop or a failure ended the run at a turn
  Ending ending_ = Ending::kNone;
  int error_ = 0;
  std::int64_t done_ = 0;  // input bytes converted and written
  std::int64_t wake_at_ = -1;
  int lanes_running_ = kLanes;

  std::int64_t written_ = 0;               // output bytes written; by the lane holding the turn
  int write_back_error_[kLanes] = {0, 0};  // each lane's own: the failure of its last write-back
};

}  // namespace

ConversionMemory::ConversionMemory(std::int64_t length) {
  // The input block on a page of its own, its conversion half a page into one: loads and stores
  // never meet at the same offset within their pages, which would make the loads wait.
  const auto take = [this](int lanes, std::size_t block) {
    const std::size_t out_at = RoundUpToPage(block) + kPage / 2;
    const std::size_t lane_size = RoundUpToPage(out_at + ConvertedCapacity(block));
    memory_.reset(
        new (std::nothrow) unsigned char[kPage + lane_size * static_cast<std::size_t>(lanes)]);
    if (!memory_) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(memory_.get());
    unsigned char* at = memory_.get() + (kPage - address % kPage) % kPage;
    for (int i = 0; i < lanes; ++i, at += lane_size) lane_[i] = {at, at + out_at};
    lanes_ = lanes;
    block_ = block;
    return true;
  };
  if (length >= kLanesFrom && take(kLanes, kBlockSize)) return;
  const auto needed = static_cast<std::size_t>(
      std::clamp<std::int64_t>(length, 1, static_cast<std::int64_t>(kBlockSize)));
  if (!take(1, needed)) throw std::bad_alloc();
}

void Convert(const ConversionMemory& memory, std::int64_t length) {
  Displays displays(length);
  if (memory.lanes() == kLanes && length >= kLanesFrom &&
      platform::KindOf(kOutputFile) == platform::FileKind::kRegular) {
    // A key that is there before the lanes start stops the run before any block is written, as
    // the main thread's own loop would: the lanes look for one only at their turns.
    if (!platform::PollKey().empty()) StopByKey();
    LanesRun lanes(length, memory.block_size());
    if (lanes.Start(memory)) {
      lanes.Supervise(displays);
      return;
    }
  }
  MainThreadRun run(length, memory.block_size(), displays);
  ConvertBlocks(run, memory.lane(0), 0, 1);
}

}  // namespace zeb
