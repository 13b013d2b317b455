#include "converter/mapping.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zeb {

namespace {

constexpr unsigned char kTab = 9;
constexpr unsigned char kCr = 13;
constexpr unsigned char kLf = 10;
constexpr unsigned char kBar = '|';

}  // namespace

std::size_t ConvertBlock(const unsigned char* in, std::size_t size, unsigned char* out) {
  unsigned char* o = out;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: TABs are replaced inside the vector, which is stored whole; each CR
  // then gets its LF by writing the rest of the vector again one byte further on.
  const __m128i tab = _mm_set1_epi8(static_cast<char>(kTab));
  const __m128i cr = _mm_set1_epi8(static_cast<char>(kCr));
  const __m128i bar = _mm_set1_epi8(static_cast<char>(kBar));
  alignas(16) unsigned char lane[32] = {};
  for (; i + 16 <= size; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i is_tab = _mm_cmpeq_epi8(v, tab);
    v = _mm_or_si128(_mm_andnot_si128(is_tab, v), _mm_and_si128(is_tab, bar));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    auto crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
    if (crs == 0) {
      o += 16;
      continue;
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), v);
    std::size_t shift = 0;
    while (crs != 0) {
      const auto at = static_cast<std::size_t>(__builtin_ctz(crs));
      o[at + shift + 1] = kLf;
      ++shift;
      std::memcpy(o + at + shift + 1, lane + at + 1, 16);
      crs &= crs - 1;
    }
    o += 16 + shift;
  }
#endif
  for (; i < size; ++i) {
    const unsigned char c = in[i];
    if (c == kTab) {
      *o++ = kBar;
    } else if (c == kCr) {
      *o++ = kCr;
      *o++ = kLf;
    } else {
      *o++ = c;
    }
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace zeb
