// The byte mapping, which is the whole output format: TAB becomes "|", CR becomes CR LF, every
// other byte is unchanged.
#pragma once

#include <cstddef>

namespace zeb {

// Room ConvertBlock() may write past the converted bytes of a block.
inline constexpr std::size_t kConvertSlack = 32;

// The most bytes ConvertBlock() writes for `size` input bytes, slack included.
constexpr std::size_t ConvertedCapacity(std::size_t size) {
  return 2 * size + kConvertSlack;
}

// Converts `size` bytes of `in` into `out`, which has room for ConvertedCapacity(size) bytes,
// and returns the number of converted bytes. Each input byte maps on its own, so a block may
// end anywhere.
std::size_t ConvertBlock(const unsigned char* in, std::size_t size, unsigned char* out);

}  // namespace zeb
