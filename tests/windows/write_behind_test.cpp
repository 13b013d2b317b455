/*
 * Runs blocks through WriteBehind into an in-memory sink and checks the bytes that arrive, both
 * when each write succeeds and when one fails.
 */
#include "platform/write_behind.h"

#include <gtest/gtest.h>

#include <string>

namespace zeb::platform {
namespace {

// A sink that collects what it is given and fails, when asked to, from a given call on.
struct Collector {
  std::string written;
  int calls = 0;
  int fail_at = -1;  // the call that fails; -1 for none
  static int Sink(void* context, const unsigned char* data, std::size_t size) {
    auto* self = static_cast<Collector*>(context);
    // Calls count from 0, and just the one equal to fail_at fails. A later call would append
    // again, so a write after the failure shows up in written.
    if (self->calls++ == self->fail_at) return 112;
    self->written.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }
};

TEST(WriteBehindTest, WritesEveryBlockInOrder) {
  Collector sink;
  WriteBehind behind;
  ASSERT_TRUE(behind.Start(Collector::Sink, &sink));
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    // Sizes run from 1 to 5000: i = 6 gives 1 + 5862 % 5000 = 863. Each block is filled with its
    // own index, so swapped blocks change the result.
    const std::string block(static_cast<std::size_t>(1 + i * 977 % 5000), static_cast<char>(i));
    expected += block;
    if (i % 2 == 0) {
      ASSERT_EQ(behind.Queue(block.data(), block.size()), 0);
    } else {
      unsigned char* room = behind.Room();
      ASSERT_NE(room, nullptr);
      std::copy(block.begin(), block.end(), room);
      ASSERT_EQ(behind.Commit(block.size()), 0);
    }
  }
  EXPECT_EQ(behind.Finish(), 0);
  EXPECT_EQ(sink.written, expected);
}

TEST(WriteBehindTest, NothingAfterAFailedWrite) {
  Collector sink;
  sink.fail_at = 3;
  WriteBehind behind;
  ASSERT_TRUE(behind.Start(Collector::Sink, &sink));
  int err = 0;
  // The error may surface at a later Queue or at none of them; Finish must report it either way.
  for (int i = 0; i < 50 && err == 0; ++i) err = behind.Queue("abcd", 4);
  EXPECT_EQ(behind.Finish(), 112);
  // Calls 0, 1 and 2 each add four bytes before call 3 fails.
  EXPECT_EQ(sink.written, "abcdabcdabcd");
}

}  // namespace
}  // namespace zeb::platform
