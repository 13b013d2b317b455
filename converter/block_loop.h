// The conversion loop of both programs: the input is read a block at a time, each piece of it
// mapped, the stop looked for, the piece written and counted. A large file may run it on two
// lanes of their own, each taking every other block, while the thread that started them waits.
// What a read, a write, a stop and a count are is the program's own (its `Io`, below); the loop
// decides nothing about a failure: what ended it comes back as its result.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "converter/block_memory.h"
#include "converter/mapping.h"
#include "converter/sizes.h"

namespace zeb {

// What ended a loop: every byte converted, a stop (a key, a signal), or the read or the write
// that failed first in the file's order.
enum class Step { kDone, kStopped, kRead, kWrite };

// The loop's result; `failure` is the failed read's or write's.
template <class Failure>
struct LoopEnd {
  Step step = Step::kDone;
  Failure failure{};
};

// A read's outcome: the bytes that came and, when fewer came than were asked, the failure. Only
// a stream (read on one lane) may give fewer bytes without one: what it has for now, none at its
// end.
template <class Failure>
struct BlockRead {
  std::size_t bytes = 0;
  std::optional<Failure> failure;
};

// What a program gives the loop, its `Io`:
//   using Failure = ...;                     what a failed read or write carries
//   BlockRead<Failure> Read(unsigned char* to, std::size_t size, std::int64_t offset);
//   LoopEnd<Failure> Write(const unsigned char* data, std::size_t size);  kDone: all written
//   bool Stopping();                         a stop came: the loop ends before its next write
//   void Counted(std::int64_t count);        the input bytes converted and written so far
// on one lane also
//   std::size_t PieceEnd(std::int64_t offset, std::size_t from, std::size_t size);
//                                            where a piece from `from` of a block read at
//                                            `offset` ends (`size`: the block's bytes)
// and on lanes (called from the lanes' threads, one lane at a time but for Stopping() and
// Wake()) also
//   std::optional<Failure> PassedTurn(std::int64_t written);  after each block's write, with
//                                            the output bytes written so far
//   void Wake();                             a lane has ended
//   struct ThreadScope;                      made first on each lane's thread, kept for its life

namespace loop {

// The loop, the same for every lane and every way of running it: the lane's blocks in order
// (every `step`-th from `first`), each read, then piece by piece mapped, checked for a stop,
// written and counted. A read that failed before any byte came ends the run before the stop is
// looked at; one that failed later ends it after the bytes read before it are written. `Run`
// decides what the steps that differ do: whose turn it is to write, where a piece ends, what a
// stop is, how a piece is written and counted, and what a failure or the end does.
template <class Run>
void ConvertBlocks(Run& run, const BlockMemory::Lane& lane, std::int64_t first, std::int64_t step) {
  const std::int64_t length = run.length();
  const auto block = static_cast<std::int64_t>(run.block_size());
  std::int64_t offset = first * block;
  for (std::int64_t k = first;; k += step) {
    if (offset >= length) return;
    const auto size = static_cast<std::size_t>(std::min(block, length - offset));
    const auto read = run.Read(lane.in, size, offset);
    std::size_t from = 0;
    std::size_t to = run.PieceEnd(offset, from, read.bytes);
    std::size_t made = ConvertBlock(lane.in, to, lane.out);
    if (!run.TakeTurn(k)) return;
    if (read.bytes == 0) {
      if (read.failure) run.ReadFailed(*read.failure);
      return;  // else the end of a stream
    }
    for (;;) {
      if (run.KeyPressed()) return run.Stopped();
      if (!run.Write(lane.out, made)) return;
      run.Counted(offset + static_cast<std::int64_t>(to));
      if (to == read.bytes) break;
      from = to;
      to = run.PieceEnd(offset, from, read.bytes);
      made = ConvertBlock(lane.in + from, to - from, lane.out);
    }
    if (read.failure) return run.ReadFailed(*read.failure);
    run.PassTurn(k);
    offset += read.bytes < size ? static_cast<std::int64_t>(read.bytes) : step * block;
  }
}

// The loop on the calling thread alone: each step is the Io's, and the first failure or stop
// ends the loop.
template <class Io>
class OneLane {
 public:
  using Failure = typename Io::Failure;
  OneLane(Io& io, std::int64_t length, std::size_t block)
      : io_(io), length_(length), block_(block) {}

  std::int64_t length() const { return length_; }
  std::size_t block_size() const { return block_; }
  const LoopEnd<Failure>& end() const { return end_; }

  BlockRead<Failure> Read(unsigned char* to, std::size_t size, std::int64_t offset) {
    return io_.Read(to, size, offset);
  }
  std::size_t PieceEnd(std::int64_t offset, std::size_t from, std::size_t size) {
    return io_.PieceEnd(offset, from, size);
  }
  bool TakeTurn(std::int64_t) { return true; }
  bool KeyPressed() { return io_.Stopping(); }
  void Stopped() { end_.step = Step::kStopped; }
  void ReadFailed(const Failure& failure) { end_ = {Step::kRead, failure}; }
  bool Write(const unsigned char* data, std::size_t size) {
    end_ = io_.Write(data, size);
    return end_.step == Step::kDone;
  }
  void Counted(std::int64_t count) { io_.Counted(count); }
  void PassTurn(std::int64_t) {}

 private:
  Io& io_;
  std::int64_t length_;
  std::size_t block_;
  LoopEnd<Failure> end_;
};

}  // namespace loop

// Converts the first `length` bytes that `io` reads (a stream: up to its end) on the calling
// thread with lane 0 of `memory`.
template <class Io>
LoopEnd<typename Io::Failure> ConvertOnOneLane(Io& io, const BlockMemory& memory,
                                               std::int64_t length) {
  loop::OneLane<Io> run(io, length, memory.block_size());
  loop::ConvertBlocks(run, memory.lane(0), 0, 1);
  return run.end();
}

// The loop on two lanes of their own, for a file whose length is known. Each lane reads and
// maps its block while the other writes, then waits for its turn; the turns go round in the
// blocks' order, so the writes follow the file's order. At its turn a lane stops when a stop
// came, and a failure stops both: what ended the run is what came first in that order. A
// failure of what a lane does once it has passed the turn (PassedTurn) ends the run at that
// lane's next turn (or at its end), as a failed write would.
template <class Io>
class Lanes {
 public:
  using Failure = typename Io::Failure;
  Lanes(Io& io, std::int64_t length, std::size_t block) : io_(io), length_(length), block_(block) {}
  // Also on the way out of an exception: the lanes stop at their next turn.
  ~Lanes() { Abandon(); }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Starts the lanes; false when the threads cannot be had (nothing is read or written then).
  bool Start(const BlockMemory& memory) {
    try {
      for (int i = 0; i < kLanes; ++i) {
        threads_[i] = std::thread([this, &memory, i] {
          [[maybe_unused]] const typename Io::ThreadScope scope;
          loop::ConvertBlocks(*this, memory.lane(i), i, kLanes);
          if (passed_failure_[i]) End(Step::kWrite, *passed_failure_[i]);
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

  // The lanes that have not ended yet.
  int running() {
    std::lock_guard lock(mutex_);
    return lanes_running_;
  }

  // Waits until every lane has ended.
  void Wait() {
    std::unique_lock lock(mutex_);
    lane_ended_.wait(lock, [&] { return lanes_running_ == 0; });
  }

  // Stops the lanes at their next turn, joins them, and returns what ended the run.
  LoopEnd<Failure> Finish() {
    Abandon();
    std::lock_guard lock(mutex_);
    return end_;
  }

  // The steps of the loop on the lanes.
  std::int64_t length() const { return length_; }
  std::size_t block_size() const { return block_; }

  BlockRead<Failure> Read(unsigned char* to, std::size_t size, std::int64_t offset) {
    return io_.Read(to, size, offset);
  }
  std::size_t PieceEnd(std::int64_t, std::size_t, std::size_t size) const { return size; }

  bool TakeTurn(std::int64_t k) {
    {
      std::unique_lock lock(mutex_);
      turn_changed_.wait(lock, [&] { return turn_ == k || ended_; });
      if (ended_) return false;
    }
    const std::optional<Failure>& passed = passed_failure_[k % kLanes];
    if (!passed) return true;
    End(Step::kWrite, *passed);
    return false;
  }

  bool KeyPressed() { return io_.Stopping(); }
  void Stopped() { End(Step::kStopped, Failure{}); }
  void ReadFailed(const Failure& failure) { End(Step::kRead, failure); }

  bool Write(const unsigned char* data, std::size_t size) {
    const LoopEnd<Failure> written = io_.Write(data, size);
    if (written.step == Step::kDone) {
      written_ += static_cast<std::int64_t>(size);
      return true;
    }
    End(written.step, written.failure);
    return false;
  }

  void Counted(std::int64_t count) { io_.Counted(count); }

  void PassTurn(std::int64_t k) {
    const std::int64_t written = written_;  // the turn's holder alone changes it
    {
      std::lock_guard lock(mutex_);
      turn_ = k + 1;
    }
    turn_changed_.notify_all();
    passed_failure_[k % kLanes] = io_.PassedTurn(written);
  }

 private:
  // The first ending in the blocks' order is the one that counts: the lanes take their turns
  // one after the other, and none takes one after it.
  void End(Step step, const Failure& failure) {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) {
        ended_ = true;
        end_ = {step, failure};
      }
    }
    turn_changed_.notify_all();
  }

  void LaneEnded() {
    {
      std::lock_guard lock(mutex_);
      --lanes_running_;
    }
    lane_ended_.notify_all();
    io_.Wake();
  }

  // Stops the lanes at their next turn and waits for them. Lanes that started before another
  // could not end without having read anything, as no turn was given yet.
  void Abandon() {
    End(Step::kDone, Failure{});
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  Io& io_;
  std::int64_t length_;
  std::size_t block_;
  std::thread threads_[kLanes];

  std::mutex mutex_;
  std::condition_variable turn_changed_, lane_ended_;
  std::int64_t turn_ = -1;  // the block whose write comes next; -1 until every lane runs
  bool ended_ = false;      // a stop or a failure ended the run at a turn
  LoopEnd<Failure> end_;
  int lanes_running_ = kLanes;

  std::int64_t written_ = 0;  // output bytes written; by the lane holding the turn
  // Each lane's own: the failure of what it did after its last turn.
  std::optional<Failure> passed_failure_[kLanes];
};

}  // namespace zeb
