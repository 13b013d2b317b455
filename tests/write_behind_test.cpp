#include "platform/write_behind.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace zeb::platform {
namespace {

// A sink that appends to a string, and fails from its `fail_at`th block on.
struct Memory {
  std::string bytes;
  int blocks = 0;
  int fail_at = -1;

  static int Write(void* context, const unsigned char* data, std::size_t size) {
    auto* m = static_cast<Memory*>(context);
    if (m->blocks++ == m->fail_at) return EIO;
    m->bytes.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }

  // Two blocks at once count as two: the failure lands on the same block either way.
  static int WritePair(void* context, const unsigned char* first, std::size_t first_size,
                       const unsigned char* second, std::size_t second_size) {
    if (const int err = Write(context, first, first_size); err != 0) return err;
    return Write(context, second, second_size);
  }
};

// Each case runs with single writes only, and with two queued blocks written at once.
constexpr WriteBehind::PairSink kPairSinks[] = {nullptr, Memory::WritePair};

// Blocks of random sizes up to a whole slot, filled in place or queued as copies, come out in
// order and whole.
TEST(WriteBehindTest, BlocksUpToAWholeSlotComeOutInOrder) {
  for (const WriteBehind::PairSink pair : kPairSinks) {
    SCOPED_TRACE(pair == nullptr ? "single writes" : "pairs");
    std::mt19937 random(7);
    Memory memory;
    std::string expected;
    {
      WriteBehind behind;
      ASSERT_TRUE(behind.Start(Memory::Write, &memory, pair));
      for (int i = 0; i < 200; ++i) {
        const std::size_t size =
            i % 5 == 0 ? WriteBehind::kSlotSize : random() % WriteBehind::kSlotSize;
        std::string block(size, '\0');
        for (char& c : block) c = static_cast<char>(random());
        expected += block;
        if (i % 7 == 3) {
          ASSERT_EQ(behind.Queue(block.data(), block.size()), 0);
        } else {
          unsigned char* room = behind.Room();
          ASSERT_NE(room, nullptr);
          std::memcpy(room, block.data(), block.size());
          ASSERT_EQ(behind.Commit(block.size()), 0);
        }
      }
      EXPECT_EQ(behind.Finish(), 0);
    }
    ASSERT_EQ(memory.bytes.size(), expected.size());
    EXPECT_TRUE(memory.bytes == expected);
  }
}

// After a failed write nothing more is written, and the error comes back to every later call.
TEST(WriteBehindTest, AFailedWriteEndsTheFileThere) {
  for (const WriteBehind::PairSink pair : kPairSinks) {
    SCOPED_TRACE(pair == nullptr ? "single writes" : "pairs");
    Memory memory;
    memory.fail_at = 3;
    WriteBehind behind;
    ASSERT_TRUE(behind.Start(Memory::Write, &memory, pair));
    const std::string block(1000, 'x');
    int err = 0;
    for (int i = 0; i < 50 && err == 0; ++i) err = behind.Queue(block.data(), block.size());
    if (err == 0) err = behind.Finish();
    EXPECT_EQ(err, EIO);
    EXPECT_EQ(behind.Finish(), EIO);
    EXPECT_EQ(behind.Room(), nullptr);
    EXPECT_EQ(memory.bytes, std::string(3000, 'x'));
  }
}

}  // namespace
}  // namespace zeb::platform
