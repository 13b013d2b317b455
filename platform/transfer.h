// Turns an input file into an output file block by block on two threads ("lanes") of its own,
// each of which reads, transforms and writes every other block: a block never leaves the core
// that read it, and while one lane writes, the other reads and transforms the next block. The
// writes go out in the file's order, one lane after the other. The main thread only waits, on
// a wake-up it is handed, and so stays free for the keyboard, the screen and signals. It makes
// no system call itself: the file services hand it the functions that read and write.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace zeb::platform {

class Transfer {
 public:
  struct Io {
    // Reads `size` bytes at byte `offset` into `buffer`; returns the count read. Fewer only
    // when a read failed or the file ended first: then `*error` is the error number (ENODATA
    // for the end of the file).
    std::size_t (*read_at)(void* context, unsigned char* buffer, std::size_t size,
                           std::int64_t offset, int* error);
    // Writes all of `size` bytes of `data`; returns 0, or the error number.
    int (*write_all)(void* context, const unsigned char* data, std::size_t size);
    // Transforms `size` bytes of `in` into `out`; returns the count of bytes it made there.
    std::size_t (*transform)(const unsigned char* in, std::size_t size, unsigned char* out);
    // Wakes the main thread: the bytes done reached the mark it set, or the transfer ended.
    void (*wake)(void* context);
    void* context;
  };

  struct Status {
    std::int64_t done = 0;  // input bytes transformed and written, from the start
    int read_error = 0;     // the read that ended the transfer early, after `done` bytes
    int write_error = 0;    // the write that did; the output ends where it failed
    bool ended = false;     // every block written, or a failure
  };

  Transfer() = default;
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Starts the lanes on the `length` bytes from byte `start` of the input, in blocks of
  // `block` bytes, each of which transforms into at most `capacity` bytes. Returns false, with
  // nothing read or written, when the threads or the memory for their buffers cannot be had.
  bool Start(const Io& io, std::int64_t start, std::int64_t length, std::size_t block,
             std::size_t capacity);

  // Where the transfer stands.
  Status status();

  // Asks for a wake-up once `done` reaches `count`. Returns false, asking nothing, when it has
  // already reached it or the transfer has ended.
  bool WakeAt(std::int64_t count);

  // Lets no further block be written (a block being written is finished), waits for the lanes
  // to end and returns where the transfer stands. Safe to call more than once.
  Status Stop();

 private:
  struct Lane {
    std::unique_ptr<unsigned char[]> memory;
    unsigned char* in = nullptr;
    unsigned char* out = nullptr;
    std::thread thread;
  };

  void Run(std::size_t lane);

  Io io_{};
  std::int64_t start_ = 0, length_ = 0;
  std::size_t block_ = 0;
  std::array<Lane, 2> lanes_;

  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::int64_t turn_ = -1;  // the block whose write comes next; -1 until both lanes run
  bool stop_ = false;
  std::int64_t wake_at_ = -1;
  Status status_;
};

}  // namespace zeb::platform
