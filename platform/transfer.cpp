/*
 * Each lane reads and transforms its block without the lock, then waits until turn_ names that
 * block before writing it. mutex_ guards turn_, stop_, wake_at_ and status_, through which the
 * lanes and the caller meet; the rest is set up before the threads start. Start() opens the first
 * turn, each written block opens the next, and Stop() or a failure ends the waiting.
 */
#include "platform/transfer.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <system_error>

namespace zeb::platform {

namespace {

constexpr std::size_t kPage = 4096;

// With 4096-byte pages, 1 gives 4096, 4096 stays 4096 and 4097 gives 8192.
std::size_t RoundUpToPage(std::size_t size) {
  return (size + kPage - 1) / kPage * kPage;
}

}  // namespace

Transfer::~Transfer() {
  Stop();
}

bool Transfer::Start(const Io& io, std::int64_t start, std::int64_t length, std::size_t block,
                     std::size_t capacity) {
  io_ = io;
  start_ = start;
  length_ = length;
  block_ = block;
  // With nothing to move, the lanes return without a wake-up, so the end must already show here.
  status_.ended = length <= 0;
  for (Lane& lane : lanes_) {
    // The input block on a page of its own, the output half a page into one: loads and stores
    // never meet at the same offset within their pages, which would make the loads wait.
    const std::size_t out_at = RoundUpToPage(block) + kPage / 2;
    lane.memory.reset(new (std::nothrow) unsigned char[kPage + out_at + capacity]);
    if (!lane.memory) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(lane.memory.get());
    // The outer modulo keeps an aligned address where it is: a remainder of 16 skips 4080 bytes, a
    // remainder of 0 skips none.
    lane.in = lane.memory.get() + (kPage - address % kPage) % kPage;
    lane.out = lane.in + out_at;
  }
  try {
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      lanes_[i].thread = std::thread([this, i] { Run(i); });
    }
  } catch (const std::system_error&) {
    Stop();  // no lane has written anything: none may before both run
    return false;
  } catch (const std::bad_alloc&) {
    Stop();
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    turn_ = 0;
  }
  turn_changed_.notify_all();
  return true;
}

void Transfer::Run(std::size_t index) {
  Lane& lane = lanes_[index];
  const auto block = static_cast<std::int64_t>(block_);
  // Lane 0 takes blocks 0, 2, 4 and lane 1 takes 1, 3, 5. For 10 bytes in blocks of 4, block 2
  // starts at 8 and holds 2.
  for (auto k = static_cast<std::int64_t>(index);; k += static_cast<std::int64_t>(lanes_.size())) {
    const std::int64_t offset = k * block;
    if (offset >= length_) return;
    const auto size = static_cast<std::size_t>(std::min(block, length_ - offset));
    int read_error = 0;
    const std::size_t got = io_.read_at(io_.context, lane.in, size, start_ + offset, &read_error);
    // A short read is still transformed, so the bytes before the failure reach the output.
    const std::size_t made = got > 0 ? io_.transform(lane.in, got, lane.out) : 0;

    std::unique_lock lock(mutex_);
    turn_changed_.wait(lock, [&] { return turn_ == k || stop_; });
    if (stop_) return;
    // status() and WakeAt() can answer during a slow write; turn_ still holds k, which keeps the
    // other lane out.
    lock.unlock();
    const int write_error = made > 0 ? io_.write_all(io_.context, lane.out, made) : 0;
    lock.lock();
    bool wake = false;
    if (write_error != 0) {
      status_.write_error = write_error;
    } else {
      status_.done += static_cast<std::int64_t>(got);
      if (got < size) status_.read_error = read_error;
    }
    if (write_error != 0 || got < size) {
      // Nothing after a failure is written: the output ends where it happened.
      status_.ended = true;
      stop_ = true;
      wake = true;
    } else if (offset + block >= length_) {
      status_.ended = true;
      wake = true;
    } else if (wake_at_ >= 0 && status_.done >= wake_at_) {
      // A mark gives one wake-up and is then cleared.
      wake_at_ = -1;
      wake = true;
    }
    turn_ = k + 1;
    // Copied under the lock, this also catches a Stop() that came during the write.
    const bool stopped = stop_;
    lock.unlock();
    turn_changed_.notify_all();
    if (wake) io_.wake(io_.context);
    if (stopped) return;
  }
}

Transfer::Status Transfer::status() {
  std::lock_guard lock(mutex_);
  return status_;
}

bool Transfer::WakeAt(std::int64_t count) {
  std::lock_guard lock(mutex_);
  // Testing and setting under one lock means `done` cannot pass the mark unnoticed in between.
  if (status_.ended || status_.done >= count) return false;
  wake_at_ = count;
  return true;
}

Transfer::Status Transfer::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  turn_changed_.notify_all();
  for (Lane& lane : lanes_) {
    // Joined without holding mutex_, which a lane needs to finish.
    if (lane.thread.joinable()) lane.thread.join();
  }
  std::lock_guard lock(mutex_);
  return status_;
}

}  // namespace zeb::platform
