// The byte mapping, which is the whole output format: TAB becomes "|", CR becomes CR LF, every
// other byte is unchanged.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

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

// The loop ConvertBlock() runs on this machine, chosen once: "avx2" wherever the processor has
// AVX2 (with POPCNT and BMI1), else "ssse3" wherever it has SSSE3, "scalar" (a byte at a time,
// several times slower) only where it has neither.
std::string_view ConversionPath();

// A loop that converts as ConvertBlock() does.
struct ConversionLoop {
  std::string_view name;
  std::size_t (*convert)(const unsigned char* in, std::size_t size, unsigned char* out);
};

// Every loop this processor can run, the one ConvertBlock() runs first: the others are there
// for the tests, which check each one.
const std::vector<ConversionLoop>& RunnableLoops();

}  // namespace zeb
