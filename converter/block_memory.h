// The memory of a conversion loop, for zeb's run and for each of zeb-batch's jobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zeb {

// The memory of a conversion, taken before any file is touched: for each lane a page-aligned
// block for the input and room for its conversion.
class BlockMemory {
 public:
  struct Lane {
    unsigned char* in = nullptr;
    unsigned char* out = nullptr;
  };

  // For an input of `length` bytes: two lanes from kLanesFrom on when that much memory can be
  // had, else one lane, whose block is no larger than the input needs. Throws std::bad_alloc when
  // not even that can be had.
  explicit BlockMemory(std::int64_t length);

  int lanes() const { return lanes_; }
  std::size_t block_size() const { return block_; }
  const Lane& lane(int index) const { return lane_[index]; }

 private:
  int lanes_ = 0;
  std::size_t block_ = 0;
  std::unique_ptr<unsigned char[]> memory_;
  Lane lane_[2];
};

}  // namespace zeb
