// Writes to a regular output file from a second thread, so the kernel's copy into the page
// cache overlaps with reading and converting the next block. The queue is bounded: memory stays
// the same whatever the file's size. It makes no system call itself: the file services hand it
// the function that writes.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

namespace zeb::platform {

class WriteBehind {
 public:
  // Each slot holds a whole converted block (256 KiB of input, doubled at most, and some room
  // to spare), so a block is handed over once and never copied. Three slots keep the writer
  // busy while the next blocks are read and converted; measured on /dev/shm, a fourth costs
  // about 0.1 s more system time per GiB, as the slots then fit the processors' caches worse.
  static constexpr std::size_t kSlots = 3;
  static constexpr std::size_t kSlotSize = std::size_t{512} * 1024 + 4096;

  WriteBehind() = default;
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Writes all of `size` bytes of `data` to the file; returns 0, or the system's error number.
  using Sink = int (*)(void* context, const unsigned char* data, std::size_t size);

  // Writes all of `first_size` bytes of `first`, then all of `second_size` of `second`; returns
  // as a Sink does.
  using PairSink = int (*)(void* context, const unsigned char* first, std::size_t first_size,
                           const unsigned char* second, std::size_t second_size);

  // Starts the writer, which hands each queued block to `sink`, or two queued blocks at once to
  // `pair` when there is one (one system call for both: measured on /dev/shm, about 0.03-0.07 s
  // less system time per GiB). Returns false when no thread or no memory for the slots can be
  // had; then nothing is queued.
  bool Start(Sink sink, void* context, PairSink pair = nullptr);

  // Room for up to kSlotSize bytes in the next free slot, waiting while the queue is full; null
  // after a write has failed. Valid until the next Queue() or Commit().
  unsigned char* Room();

  // Queues the `size` bytes written into Room(). Returns 0, or the error number of an earlier
  // write that failed (after which nothing more is written).
  int Commit(std::size_t size);

  // Queues a copy of `size` bytes. Returns as Commit() does.
  int Queue(const void* data, std::size_t size);

  // Writes out everything queued and stops the writer. Returns 0, or the error number of the
  // first write that failed. Safe to call more than once.
  int Finish();

 private:
  void Loop();

  struct Slot {
    std::unique_ptr<unsigned char[]> memory;
    unsigned char* data = nullptr;
    std::size_t size = 0;
  };

  std::mutex mutex_;
  std::condition_variable space_, work_;
  std::array<Slot, kSlots> slots_;
  std::size_t head_ = 0;   // the next slot to write
  std::size_t count_ = 0;  // slots queued
  bool stop_ = false;
  int error_ = 0;
  Sink sink_ = nullptr;
  PairSink pair_ = nullptr;
  void* context_ = nullptr;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace zeb::platform
