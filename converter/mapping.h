// The byte mapping, which is the whole output format: TAB becomes "|", CR becomes CR LF, every
// other byte is unchanged.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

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

// The loop ConvertBlock() runs on this machine, chosen once: on x86, "avx2" wherever the
// processor has AVX2 (with POPCNT and BMI1), else "ssse3" wherever it has SSSE3; on arm64,
// "neon"; on every other processor (and an x86 with neither), "word", eight bytes at a time.
// Choosing allocates nothing and cannot fail, from any thread.
std::string_view ConversionPath() noexcept;

// A loop that converts as ConvertBlock() does.
struct ConversionLoop {
  std::string_view name;
  std::size_t (*convert)(const unsigned char* in, std::size_t size, unsigned char* out);
};

// Every loop this processor can run, the one ConvertBlock() runs first: the others are there
// for the tests and the benchmark, which check and measure each one. The last is "scalar", a
// byte at a time, the plainest form of the mapping.
std::span<const ConversionLoop> RunnableLoops() noexcept;

}  // namespace zeb
