// The percentage done, when it is shown, and how it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeb {

// count / length * 100: the quotient and the product in extended precision (64-bit
// significand), the result rounded to single precision.
float PercentDone(std::int64_t count, std::int64_t length);

// Which byte counts show the percentage. After each byte the percentage is compared with a
// threshold that starts at 0.5 and rises by 0.5 with each display; this finds the next count at
// which the comparison holds, so the run need not compute anything per byte.
class ProgressSchedule {
 public:
  explicit ProgressSchedule(std::int64_t length);

  // The byte count of the next display, or a value past the length when there is none.
  std::int64_t next() const { return next_; }
  // The percentage at next(), and moves on to the display after it.
  float Advance();

 private:
  std::int64_t FindFrom(std::int64_t first) const;

  std::int64_t length_;
  float threshold_ = 0.5f;
  std::int64_t next_;
};

// Where the slice that starts at `offset` of a block of `size` bytes ends, when `count` bytes
// were converted before it and the next display falls on byte count `next_display`: at the
// display's byte, or at the block's end.
std::size_t SliceEnd(std::size_t offset, std::size_t size, std::int64_t count,
                     std::int64_t next_display);

enum class NumberPattern {
  kOneDecimal,  // "###.0"
  kWhole,       // "###"
};

// The value's exact binary value rounded half away from zero to the pattern's places; the
// integer part without leading zeros, nothing when it is 0; for kOneDecimal `separator` and one
// digit follow.
std::string FormatNumber(float value, NumberPattern pattern, std::string_view separator = ".");

}  // namespace zeb
