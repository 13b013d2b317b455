// The conversion loop: the input is read a block at a time, each piece of it mapped, the
// keyboard looked at, the piece written and counted, and the percentage shown as the count
// reaches each display. A large file going to a regular file runs the same loop on two lanes of
// its own, each taking every other block, while the main thread watches the keyboard and shows
// the displays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zeb {

// The memory of a conversion, taken before any file is touched: for each lane a page-aligned
// block for the input and room for its conversion.
class ConversionMemory {
 public:
  struct Lane {
    unsigned char* in = nullptr;
    unsigned char* out = nullptr;
  };

  // For an input of `length` bytes: two lanes from kLanesFrom on when that much memory can be
  // had, else one lane, whose block is no larger than the input needs. Throws std::bad_alloc when
  // not even that can be had.
  explicit ConversionMemory(std::int64_t length);

  int lanes() const { return lanes_; }
  std::size_t block_size() const { return block_; }
  const Lane& lane(int index) const { return lane_[index]; }

 private:
  int lanes_ = 0;
  std::size_t block_ = 0;
  std::unique_ptr<unsigned char[]> memory_;
  Lane lane_[2];
};

// Converts the first `length` bytes of file 1 (its length when the run took it, which `memory`
// was made for) into file 2, with the displays of the percentage done. Returns once every byte
// is converted; a key ends the program with the key stop, and a read or write that failed
// before it with the report (a file that ends before `length` is one).
void Convert(const ConversionMemory& memory, std::int64_t length);

}  // namespace zeb
