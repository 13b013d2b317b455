#include "platform/write_behind.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

namespace zeb::platform {

WriteBehind::~WriteBehind() {
  Finish();
}

bool WriteBehind::Start(Sink sink, void* context, PairSink pair) {
  for (Slot& slot : slots_) {
    // Half a page into a page: a block read into a page-aligned buffer and converted into a
    // slot never has loads and stores at the same offset within their pages, which would make
    // the loads wait on the stores.
    slot.memory.reset(new (std::nothrow) unsigned char[kSlotSize + std::size_t{2} * 4096]);
    if (!slot.memory) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(slot.memory.get());
    slot.data = slot.memory.get() + (4096 - address % 4096) + 2048;
  }
  sink_ = sink;
  pair_ = pair;
  context_ = context;
  try {
    thread_ = std::thread([this] { Loop(); });
    running_ = true;
  } catch (const std::system_error&) {
    running_ = false;  // no thread to be had: the caller writes directly
  } catch (const std::bad_alloc&) {
    running_ = false;
  }
  return running_;
}

unsigned char* WriteBehind::Room() {
  std::unique_lock lock(mutex_);
  // A full queue is waited on until half of it is written: one wake-up for every few blocks
  // rather than one for each.
  if (count_ == kSlots) {
    space_.wait(lock, [this] { return count_ <= kSlots / 2 || error_ != 0; });
  }
  if (error_ != 0) return nullptr;
  // The slot past the queued ones is the main thread's until it is counted in.
  return slots_[(head_ + count_) % kSlots].data;
}

int WriteBehind::Commit(std::size_t size) {
  std::lock_guard lock(mutex_);
  if (error_ != 0) return error_;
  slots_[(head_ + count_) % kSlots].size = size;
  ++count_;
  work_.notify_one();
  return 0;
}

int WriteBehind::Queue(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    unsigned char* room = Room();
    if (room == nullptr) return error_;
    const std::size_t take = size < kSlotSize ? size : kSlotSize;
    std::memcpy(room, bytes, take);
    if (const int err = Commit(take); err != 0) return err;
    bytes += take;
    size -= take;
  }
  return 0;
}

void WriteBehind::Loop() {
  for (;;) {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [this] { return count_ > 0 || stop_; });
    if (count_ == 0) return;
    const Slot& slot = slots_[head_];
    const Slot& next = slots_[(head_ + 1) % kSlots];
    const std::size_t taken = pair_ != nullptr && count_ >= 2 ? 2 : 1;
    lock.unlock();
    const int err = taken == 2 ? pair_(context_, slot.data, slot.size, next.data, next.size)
                               : sink_(context_, slot.data, slot.size);
    lock.lock();
    if (err != 0) {
      // Nothing after a failed write is written, so the file ends where the failure was.
      error_ = err;
      count_ = 0;
      space_.notify_all();
      return;
    }
    head_ = (head_ + taken) % kSlots;
    const bool was_full = count_ > kSlots / 2;
    count_ -= taken;
    if (was_full && count_ <= kSlots / 2) space_.notify_all();
  }
}

int WriteBehind::Finish() {
  if (running_) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      work_.notify_one();
    }
    thread_.join();
    running_ = false;
  }
  return error_;
}

}  // namespace zeb::platform
