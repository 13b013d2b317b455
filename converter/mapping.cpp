#include "converter/mapping.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZEB_X86 1
#endif

namespace zeb {

namespace {

constexpr unsigned char kTab = 9;
constexpr unsigned char kCr = 13;
constexpr unsigned char kLf = 10;
constexpr unsigned char kBar = '|';

std::size_t ConvertScalar(const unsigned char* in, std::size_t size, unsigned char* out) {
  unsigned char* o = out;
  for (std::size_t i = 0; i < size; ++i) {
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

#if ZEB_X86

// For each pattern of CRs among 8 bytes: the shuffle that spreads the bytes out to leave a gap
// after each CR, the LFs that fill the gaps, and the number of CRs. The count comes from the
// table rather than a POPCNT instruction, which some processors with SSSE3 lack.
struct Expansion {
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> shuffle;
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> line_feeds;
  std::array<std::uint8_t, 256> crs;
};

constexpr Expansion MakeExpansion() {
  Expansion e{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned j = 0;
    for (unsigned i = 0; i < 8; ++i) {
      e.shuffle[mask][j] = static_cast<std::uint8_t>(i);
      e.line_feeds[mask][j++] = 0;
      if ((mask >> i) & 1u) {
        e.shuffle[mask][j] = 0x80;  // pshufb writes 0 here; the LF is or-ed in
        e.line_feeds[mask][j++] = kLf;
        ++e.crs[mask];
      }
    }
    for (; j < 16; ++j) e.shuffle[mask][j] = 0x80;
  }
  return e;
}

constexpr Expansion kExpansion = MakeExpansion();

// How far ahead of the stores the output's cache lines are fetched for writing. The output
// buffer was last read by the writer thread on another core, so each line a store meets would
// otherwise wait for that core to give it up: measured on /dev/shm, fetching them ahead cuts
// the user time of a 1 GiB run from about 0.42 s to 0.25 s.
constexpr std::uintptr_t kWriteAhead = 1024;

// Sixteen bytes a step, without branches on the data (CRs fall at random, so a branch on them
// would be mispredicted often): TABs are replaced in the vector, then each half of it is spread
// out by a table shuffle that leaves room for an LF after each CR, and the LFs are or-ed in.
// With kPrefetchWrite, each step first asks for the output line kWriteAhead bytes on, to be
// written (PREFETCHW: a hint that never faults, so the address may lie past the buffer).
template <bool kPrefetchWrite>
__attribute__((target("ssse3"))) std::size_t ConvertSsse3(const unsigned char* in, std::size_t size,
                                                          unsigned char* out) {
  unsigned char* o = out;
  std::size_t i = 0;
  const __m128i tab = _mm_set1_epi8(static_cast<char>(kTab));
  const __m128i cr = _mm_set1_epi8(static_cast<char>(kCr));
  const __m128i bar = _mm_set1_epi8(static_cast<char>(kBar));
  const auto* shuffle = reinterpret_cast<const __m128i*>(kExpansion.shuffle.data());
  const auto* line_feeds = reinterpret_cast<const __m128i*>(kExpansion.line_feeds.data());
  for (; i + 16 <= size; i += 16) {
    if constexpr (kPrefetchWrite) {
      asm volatile("prefetchw (%0)" : : "r"(reinterpret_cast<std::uintptr_t>(o) + kWriteAhead));
    }
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i is_tab = _mm_cmpeq_epi8(v, tab);
    v = _mm_or_si128(_mm_andnot_si128(is_tab, v), _mm_and_si128(is_tab, bar));
    const auto crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
    const unsigned low = crs & 0xFFu;
    const unsigned high = crs >> 8;
    const __m128i a =
        _mm_or_si128(_mm_shuffle_epi8(v, _mm_load_si128(shuffle + low)), line_feeds[low]);
    const __m128i b = _mm_or_si128(
        _mm_shuffle_epi8(_mm_srli_si128(v, 8), _mm_load_si128(shuffle + high)), line_feeds[high]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8 + kExpansion.crs[low]), b);
    o += 16 + kExpansion.crs[low] + kExpansion.crs[high];
  }
  return static_cast<std::size_t>(o - out) + ConvertScalar(in + i, size - i, o);
}

// True when the processor has PREFETCHW (CPUID 0x80000001, ECX bit 8); some with SSSE3 lack it.
bool HasPrefetchWrite() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 8)) != 0;
}

#endif

using Loop = std::size_t (*)(const unsigned char*, std::size_t, unsigned char*);

struct Choice {
  Loop loop;
  std::string_view name;
};

// Chosen at the first call, so that no order of static initialisation can see it unset.
const Choice& Chosen() {
  static const Choice chosen = [] {
#if ZEB_X86
    __builtin_cpu_init();  // the processor's features may not be known yet this early
    if (__builtin_cpu_supports("ssse3")) {
      return Choice{HasPrefetchWrite() ? ConvertSsse3<true> : ConvertSsse3<false>, "ssse3"};
    }
#endif
    return Choice{ConvertScalar, "scalar"};
  }();
  return chosen;
}

}  // namespace

std::size_t ConvertBlock(const unsigned char* in, std::size_t size, unsigned char* out) {
  return Chosen().loop(in, size, out);
}

std::string_view ConversionPath() {
  return Chosen().name;
}

}  // namespace zeb
