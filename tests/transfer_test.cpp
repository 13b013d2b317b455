#include "platform/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace zeb::platform {
namespace {

constexpr std::size_t kBlock = 4096;

// Doubles every 'd', so that blocks change size as converted blocks do.
std::size_t DoubleTheDs(const unsigned char* in, std::size_t size, unsigned char* out) {
  unsigned char* o = out;
  for (std::size_t i = 0; i < size; ++i) {
    *o++ = in[i];
    if (in[i] == 'd') *o++ = 'd';
  }
  return static_cast<std::size_t>(o - out);
}

std::string Transformed(const std::string& in) {
  std::string out(2 * in.size(), '\0');
  out.resize(DoubleTheDs(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                         reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

// An input in memory that may fail from a byte on, and an output that may fail at a write.
struct Files {
  std::string in;
  std::int64_t fail_from = -1;  // reads get the bytes before it, then `read_error`
  int read_error = EIO;
  int fail_write = -1;  // the write (counted from 0) that fails with EIO

  std::mutex mutex;
  std::condition_variable woken;
  std::string out;
  int writes = 0;
  int wakes = 0;
  bool hold_first_write = false;  // the first write waits until `released`
  bool holding = false;           // it is waiting
  bool released = false;

  static std::size_t ReadAt(void* context, unsigned char* buffer, std::size_t size,
                            std::int64_t offset, int* error) {
    auto& f = *static_cast<Files*>(context);
    auto end = static_cast<std::int64_t>(f.in.size());
    *error = ENODATA;
    if (f.fail_from >= 0 && f.fail_from < end) {
      end = f.fail_from;
      *error = f.read_error;
    }
    const std::int64_t got =
        std::clamp<std::int64_t>(end - offset, 0, static_cast<std::int64_t>(size));
    std::memcpy(buffer, f.in.data() + offset, static_cast<std::size_t>(got));
    return static_cast<std::size_t>(got);
  }

  static int WriteAll(void* context, const unsigned char* data, std::size_t size) {
    auto& f = *static_cast<Files*>(context);
    std::unique_lock lock(f.mutex);
    if (f.writes == 0 && f.hold_first_write) {
      f.holding = true;
      f.woken.notify_all();
      f.woken.wait(lock, [&] { return f.released; });
    }
    if (f.writes++ == f.fail_write) return EIO;
    f.out.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }

  static void Wake(void* context) {
    auto& f = *static_cast<Files*>(context);
    std::lock_guard lock(f.mutex);
    ++f.wakes;
    f.woken.notify_all();
  }

  Transfer::Io Io() { return {ReadAt, WriteAll, DoubleTheDs, Wake, this}; }

  // Waits for the wake-up that says the transfer ended.
  Transfer::Status AwaitEnd(Transfer& transfer) {
    for (;;) {
      const Transfer::Status status = transfer.status();
      if (status.ended) return status;
      std::unique_lock lock(mutex);
      const int seen = wakes;
      woken.wait_for(lock, std::chrono::seconds(10), [&] { return wakes != seen; });
    }
  }
};

std::string RandomText(std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(size));
  std::string s(size, '\0');
  for (char& c : s) c = "abcd"[random() % 4];
  return s;
}

// Every length around the block size, an odd and an even number of blocks: each lane's blocks
// come out in the file's order, transformed, and the main thread is woken at the end.
TEST(TransferTest, EveryBlockComesOutInOrder) {
  for (std::size_t length : {std::size_t{1}, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock,
                             5 * kBlock + 3, 6 * kBlock, 101 * kBlock + 17}) {
    Files files;
    files.in = RandomText(length);
    Transfer transfer;
    ASSERT_TRUE(
        transfer.Start(files.Io(), 0, static_cast<std::int64_t>(length), kBlock, 2 * kBlock));
    const Transfer::Status status = files.AwaitEnd(transfer);
    EXPECT_EQ(status.done, static_cast<std::int64_t>(length)) << length;
    EXPECT_EQ(status.read_error, 0) << length;
    EXPECT_EQ(status.write_error, 0) << length;
    transfer.Stop();
    EXPECT_TRUE(files.out == Transformed(files.in)) << length;
  }
}

// The part after a given start, as when some of the file was converted before.
TEST(TransferTest, StartsAtTheGivenByte) {
  Files files;
  files.in = RandomText(10 * kBlock);
  Transfer transfer;
  ASSERT_TRUE(transfer.Start(files.Io(), 3 * kBlock + 5, 7 * kBlock - 5, kBlock, 2 * kBlock));
  EXPECT_EQ(files.AwaitEnd(transfer).done, 7 * kBlock - 5);
  transfer.Stop();
  EXPECT_TRUE(files.out == Transformed(files.in.substr(3 * kBlock + 5)));
}

// A failed read or write ends the transfer where it happened: what came before it is written
// whole and in order, nothing after it.
TEST(TransferTest, AFailureEndsTheOutputWhereItHappened) {
  struct Case {
    const char* what;
    std::size_t in_size;     // the bytes the input has (the transfer asks for 9 blocks)
    std::int64_t fail_from;  // reads fail from here
    int fail_write;          // this write fails
    std::size_t written;     // input bytes whose transformation is in the output
    int read_error, write_error;
  };
  const Case cases[] = {
      {"a read fails inside a block", 9 * kBlock, 4 * kBlock + 100, -1, 4 * kBlock + 100, EIO, 0},
      {"a read fails at a block's start", 9 * kBlock, 3 * kBlock, -1, 3 * kBlock, EIO, 0},
      {"a read fails in the first block", 9 * kBlock, 7, -1, 7, EIO, 0},
      {"the input ends early", 5 * kBlock + 9, -1, -1, 5 * kBlock + 9, ENODATA, 0},
      {"the third write fails", 9 * kBlock, -1, 2, 2 * kBlock, 0, EIO},
      {"the first write fails", 9 * kBlock, -1, 0, 0, 0, EIO},
  };
  for (const Case& c : cases) {
    Files files;
    files.in = RandomText(c.in_size);
    files.fail_from = c.fail_from;
    files.fail_write = c.fail_write;
    Transfer transfer;
    ASSERT_TRUE(transfer.Start(files.Io(), 0, 9 * kBlock, kBlock, 2 * kBlock)) << c.what;
    const Transfer::Status status = files.AwaitEnd(transfer);
    transfer.Stop();
    EXPECT_EQ(status.done, static_cast<std::int64_t>(c.written)) << c.what;
    EXPECT_EQ(status.read_error, c.read_error) << c.what;
    EXPECT_EQ(status.write_error, c.write_error) << c.what;
    EXPECT_TRUE(files.out == Transformed(files.in.substr(0, c.written))) << c.what;
  }
}

// A stop lets the block being written finish and no other begin.
TEST(TransferTest, StopFinishesTheBlockBeingWrittenOnly) {
  Files files;
  files.in = RandomText(50 * kBlock);
  files.hold_first_write = true;
  Transfer transfer;
  ASSERT_TRUE(transfer.Start(files.Io(), 0, 50 * kBlock, kBlock, 2 * kBlock));
  {
    std::unique_lock lock(files.mutex);
    files.woken.wait(lock, [&] { return files.holding; });
  }
  std::thread stopper([&] { transfer.Stop(); });
  // The stop is asked for while the first write waits; then the write may go on.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(files.mutex);
    files.released = true;
    files.woken.notify_all();
  }
  stopper.join();
  EXPECT_EQ(transfer.status().done, static_cast<std::int64_t>(kBlock));
  EXPECT_EQ(files.writes, 1);
  EXPECT_TRUE(files.out == Transformed(files.in.substr(0, kBlock)));
}

// A wake-up comes once the bytes done reach the mark asked for, and none is asked for past it.
TEST(TransferTest, WakesAtTheMark) {
  Files files;
  files.in = RandomText(8 * kBlock);
  files.hold_first_write = true;
  Transfer transfer;
  ASSERT_TRUE(transfer.WakeAt(kBlock));
  ASSERT_TRUE(transfer.Start(files.Io(), 0, 8 * kBlock, kBlock, 2 * kBlock));
  {
    std::unique_lock lock(files.mutex);
    EXPECT_EQ(files.wakes, 0);  // nothing written yet
    files.released = true;
    files.woken.notify_all();
    files.woken.wait_for(lock, std::chrono::seconds(10), [&] { return files.wakes > 0; });
    EXPECT_GT(files.wakes, 0);
  }
  files.AwaitEnd(transfer);
  EXPECT_FALSE(transfer.WakeAt(kBlock));
  EXPECT_FALSE(transfer.WakeAt(100 * kBlock));  // ended
  transfer.Stop();
  EXPECT_TRUE(files.out == Transformed(files.in));
}

}  // namespace
}  // namespace zeb::platform
