// The byte mapping's loops for x86 processors: SSSE3 on every x86 that has it, AVX2 on x86-64.
#include "converter/mapping_loops.h"

namespace zeb::loops {

#if ZEB_X86

namespace {

// How far ahead of the stores the output's cache lines are fetched for writing. The output
// buffer was last read by the writer thread on another core, so each line a store meets would
// otherwise wait for that core to give it up: measured on /dev/shm, fetching them ahead cuts
// the user time of a 1 GiB run from about 0.42 s to 0.25 s.
constexpr std::uintptr_t kWriteAhead = 1024;

// PREFETCHW: a hint that never faults, so the address may lie past the buffer.
inline void PrefetchForWriting(const unsigned char* at) {
  asm volatile("prefetchw (%0)" : : "r"(reinterpret_cast<std::uintptr_t>(at) + kWriteAhead));
}

// Sixteen bytes a step, without branches on the data (CRs fall at random, so a branch on them
// would be mispredicted often): TABs are replaced in the vector, then each half of it is spread
// out by a table shuffle that leaves an LF after each CR. With kPrefetchWrite, each step first
// asks for the output line kWriteAhead bytes on, to be written.
template <bool kPrefetchWrite>
__attribute__((target("ssse3"))) std::size_t ConvertSsse3(const unsigned char* in, std::size_t size,
                                                          unsigned char* out) {
  unsigned char* o = out;
  std::size_t i = 0;
  const __m128i tab = _mm_set1_epi8(static_cast<char>(kTab));
  const __m128i cr = _mm_set1_epi8(static_cast<char>(kCr));
  const __m128i flip = _mm_set1_epi8(static_cast<char>(kTab ^ kBar));
  const __m128i low_half = _mm_set_epi64x(0, -1);
  const __m128i lf_high = _mm_set_epi64x(0x0A0A0A0A0A0A0A0A, 0);
  const __m128i lf_low = _mm_set_epi64x(0, 0x0A0A0A0A0A0A0A0A);
  const auto* low = reinterpret_cast<const __m128i*>(kExpansion.low.data());
  const auto* high = reinterpret_cast<const __m128i*>(kExpansion.high.data());
  for (; i + 16 <= size; i += 16) {
    if constexpr (kPrefetchWrite) PrefetchForWriting(o);
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    v = _mm_xor_si128(v, _mm_and_si128(_mm_cmpeq_epi8(v, tab), flip));
    const auto crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
    const unsigned m0 = crs & 0xFFu;
    const unsigned m1 = crs >> 8;
    const __m128i a = _mm_shuffle_epi8(_mm_or_si128(_mm_and_si128(v, low_half), lf_high), low[m0]);
    const __m128i b =
        _mm_shuffle_epi8(_mm_or_si128(_mm_andnot_si128(low_half, v), lf_low), high[m1]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8 + kExpansion.crs[m0]), b);
    o += 16 + kExpansion.crs[m0] + kExpansion.crs[m1];
  }
  return static_cast<std::size_t>(o - out) + ConvertScalar(in + i, size - i, o);
}

// The AVX2 loop works on 64-bit masks: x86-64 only.
#if defined(__x86_64__)

// Stores the conversion of 32 input bytes `v` (TABs replaced already), whose CRs are the bits of
// `crs`, at `o`, as the SSSE3 loop does sixteen: one shuffle spreads bytes 0-7 and 16-23 (one in
// each 16-byte lane), another bytes 8-15 and 24-31. Returns where the next bytes go.
__attribute__((target("avx2,popcnt"))) inline unsigned char* SpreadAvx2(__m256i v, unsigned crs,
                                                                        unsigned char* o) {
  const __m256i lf = _mm256_set1_epi8(static_cast<char>(kLf));
  const auto* low = reinterpret_cast<const __m128i*>(kExpansion.low.data());
  const auto* high = reinterpret_cast<const __m128i*>(kExpansion.high.data());
  const unsigned m0 = crs & 0xFFu;
  const unsigned m1 = (crs >> 8) & 0xFFu;
  const unsigned m2 = (crs >> 16) & 0xFFu;
  const unsigned m3 = crs >> 24;
  const __m256i a =
      _mm256_shuffle_epi8(_mm256_blend_epi32(v, lf, 0xCC),
                          _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_load_si128(low + m0)),
                                                  _mm_load_si128(low + m2), 1));
  const __m256i b =
      _mm256_shuffle_epi8(_mm256_blend_epi32(v, lf, 0x33),
                          _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_load_si128(high + m1)),
                                                  _mm_load_si128(high + m3), 1));
  const auto c0 = static_cast<unsigned>(__builtin_popcount(m0));
  const auto c01 = static_cast<unsigned>(__builtin_popcount(crs & 0xFFFFu));
  const auto c012 = static_cast<unsigned>(__builtin_popcount(crs & 0xFFFFFFu));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(a));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8 + c0), _mm256_castsi256_si128(b));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 + c01), _mm256_extracti128_si256(a, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 24 + c012), _mm256_extracti128_si256(b, 1));
  return o + 32 + static_cast<unsigned>(__builtin_popcount(crs));
}

// 32 bytes of input at `at` with their TABs replaced: a compare and a blend.
__attribute__((target("avx2"))) inline __m256i LoadWithBars(const unsigned char* at) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i tab = _mm256_set1_epi8(static_cast<char>(kTab));
  const __m256i bar = _mm256_set1_epi8(static_cast<char>(kBar));
  return _mm256_blendv_epi8(v, bar, _mm256_cmpeq_epi8(v, tab));
}

__attribute__((target("avx2"))) inline void Store(unsigned char* at, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
}

// The CRs of 32 bytes, a bit each.
__attribute__((target("avx2"))) inline std::uint32_t CrsOf(__m256i v) {
  const __m256i cr = _mm256_set1_epi8(static_cast<char>(kCr));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr)));
}

// The place of the lowest bit set in `bits`, 64 when none is.
__attribute__((target("bmi"))) inline std::size_t LowestBit(std::uint64_t bits) {
  return static_cast<std::size_t>(_tzcnt_u64(bits));
}

// Sixty-four bytes a step. Most steps of records meet at most two CRs, and take the short way:
// the 64 bytes are stored as they are, then again from each CR on, one byte further along each
// time, with that CR turned into the LF that follows it. Each store puts the bytes before the
// next CR in place, and what it leaves wrong past them the next store (or the next step)
// overwrites. A step with three CRs or more spreads the bytes by table shuffles instead, but
// one of CRs only, as a file of empty records is, just stores 64 CR LF pairs. The short way
// reads up to 64 bytes past its step, so the last 128 bytes are left to the shuffles, and the
// last few to the SSSE3 loop.
template <bool kPrefetchWrite>
__attribute__((target("avx2,popcnt,bmi"))) std::size_t ConvertAvx2(const unsigned char* in,
                                                                   std::size_t size,
                                                                   unsigned char* out) {
  unsigned char* o = out;
  std::size_t i = 0;
  const __m256i cr_to_lf = _mm256_setr_epi8(kCr ^ kLf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i cr_lf = _mm256_set1_epi16(kCr | kLf << 8);
  for (; i + 128 <= size; i += 64) {
    if constexpr (kPrefetchWrite) PrefetchForWriting(o);
    const __m256i a = LoadWithBars(in + i);
    const __m256i b = LoadWithBars(in + i + 32);
    const std::uint32_t crs_a = CrsOf(a);
    const std::uint32_t crs_b = CrsOf(b);
    const std::uint64_t crs = crs_a | std::uint64_t{crs_b} << 32;
    const std::uint64_t after_first = crs & (crs - 1);
    if ((after_first & (after_first - 1)) != 0) {
      if (crs == ~std::uint64_t{0}) {
        for (int k = 0; k < 4; ++k) Store(o + 32 * k, cr_lf);
        o += 128;
      } else {
        o = SpreadAvx2(b, crs_b, SpreadAvx2(a, crs_a, o));
      }
      continue;
    }
    const std::size_t first = LowestBit(crs);
    const std::size_t second = LowestBit(after_first);
    Store(o, a);
    Store(o + 32, b);
    Store(o + first + 1, _mm256_xor_si256(LoadWithBars(in + i + first), cr_to_lf));
    Store(o + first + 33, LoadWithBars(in + i + first + 32));
    Store(o + second + 2, _mm256_xor_si256(LoadWithBars(in + i + second), cr_to_lf));
    Store(o + second + 34, LoadWithBars(in + i + second + 32));
    o += 64 + static_cast<unsigned>(__builtin_popcountll(crs));
  }
  for (; i + 32 <= size; i += 32) {
    const __m256i v = LoadWithBars(in + i);
    o = SpreadAvx2(v, CrsOf(v), o);
  }
  // The upper halves of the vector registers are cleared before any code without AVX runs: the
  // compiler leaves them as they are here, and SSE code after them then ran at less than half
  // its speed (the SSSE3 loop, measured after this one in the same thread).
  _mm256_zeroupper();
  return static_cast<std::size_t>(o - out) + ConvertSsse3<kPrefetchWrite>(in + i, size - i, o);
}

#endif  // __x86_64__

// What the processor (and the system, for the vector registers' state) lets the loops use.
struct Features {
  bool avx2_popcnt_bmi = false;
  bool ssse3 = false;
  bool prefetchw = false;  // some processors with SSSE3 lack it
};

Features FindFeatures() noexcept {
#if ZEB_GLIBC_FEATURES
  return {CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(POPCNT) && CPU_FEATURE_ACTIVE(BMI1),
          CPU_FEATURE_ACTIVE(SSSE3) != 0, CPU_FEATURE_ACTIVE(PREFETCHW) != 0};
#else
  __builtin_cpu_init();  // the processor's features may not be known yet this early
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;  // PREFETCHW: CPUID 0x80000001, ECX bit 8
  return {__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
              __builtin_cpu_supports("bmi"),
          __builtin_cpu_supports("ssse3") != 0,
          __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 8)) != 0};
#endif
}

}  // namespace

X86Loops FindX86Loops() noexcept {
  X86Loops found;
  const Features has = FindFeatures();
  const bool prefetch = has.prefetchw;
#if defined(__x86_64__)
  if (has.avx2_popcnt_bmi) {
    found.list[found.count++] = {"avx2", prefetch ? ConvertAvx2<true> : ConvertAvx2<false>};
  }
#endif
  if (has.ssse3) {
    found.list[found.count++] = {"ssse3", prefetch ? ConvertSsse3<true> : ConvertSsse3<false>};
  }
  return found;
}

#endif  // ZEB_X86

}  // namespace zeb::loops
