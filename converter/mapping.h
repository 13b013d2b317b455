// The byte mapping, which is the whole output format: TAB becomes "|", CR becomes CR LF, every
// other byte is unchanged.
#pragma once

#include <cstddef>
#include <string_view>

namespace zeb {

// Input bytes the conversion loop reads and converts at a time: few system calls and hand-offs
// to the writer, and the block with its conversion still fits in a core's cache.
inline constexpr std::size_t kBlockSize = std::size_t{256} * 1024;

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

// The loop ConvertBlock() runs on this machine, chosen once: "ssse3" wherever the processor has
// SSSE3, "scalar" (a byte at a time, several times slower) only where it has not.
std::string_view ConversionPath();

}  // namespace zeb
