#include "converter/mapping.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "converter/mapping_loops.h"

namespace zeb {

std::size_t loops::ConvertScalar(const unsigned char* in, std::size_t size, unsigned char* out) {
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

namespace {

using loops::ConvertScalar;
using loops::kBar;
using loops::kCr;
using loops::kLf;
using loops::kTab;
#if ZEB_X86 || ZEB_NEON
using loops::kExpansion;
#endif

// The portable loop works on 64-bit words of eight input bytes, loaded and stored by memcpy (no
// alignment asked for) and held with the first byte in the lowest bits whatever the processor's
// byte order, so that "the next byte" is always eight bits up.
using Word = std::uint64_t;
constexpr Word kOnes = 0x0101010101010101;
constexpr Word kLow7 = 0x7F7F7F7F7F7F7F7F;
constexpr Word kHigh = 0x8080808080808080;

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "a word's bytes are in one order or the other");

// The bytes of `w` in the opposite order (compilers make one instruction of it); needed only
// where the processor stores the first byte highest.
[[maybe_unused]] constexpr Word Reversed(Word w) {
  w = (w & 0x00FF00FF00FF00FF) << 8 | ((w >> 8) & 0x00FF00FF00FF00FF);
  w = (w & 0x0000FFFF0000FFFF) << 16 | ((w >> 16) & 0x0000FFFF0000FFFF);
  return w << 32 | w >> 32;
}

inline Word LoadWord(const unsigned char* at) {
  Word w;
  std::memcpy(&w, at, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = Reversed(w);
  return w;
}

inline void StoreWord(unsigned char* at, Word w) {
  if constexpr (std::endian::native == std::endian::big) w = Reversed(w);
  std::memcpy(at, &w, sizeof w);
}

// The high bit of each byte of `w` that is zero, and no other bit. No carry crosses from one byte
// into the next (a byte's low seven bits plus 0x7F fit in it), so every mark is exact.
constexpr Word ZeroBytes(Word w) {
  return ~(((w & kLow7) + kLow7) | w) & kHigh;
}

// Stores the conversion of the word `w` at `o` when it has at most one CR, and returns the place
// after it; returns nullptr when it has more (having stored something of no use). Its TABs are
// replaced inside the word, which is stored whole: that is the word done when it has no CR. With
// one CR, the bytes after it move one further on: the word is stored again from the CR on, one
// byte further along, with its first byte (the CR) turned into the LF; what that leaves wrong
// past the word's end, the next store overwrites. That second store is made whether there is a
// CR or not (with none, it lands on the next word's place), so that records, with a CR in about
// one word in seven, pass without a branch on the data.
inline unsigned char* StoreConverted(Word w, unsigned char* o) {
  // TAB (9) and CR (13) differ only in bit 2: set, it makes both 13.
  static_assert((kTab | 4) == kCr);
  const Word marks = ZeroBytes((w | kOnes * 4) ^ kOnes * kCr);  // TABs and CRs
  const Word crs = marks & w << 5;                              // those with bit 2 set
  const Word tabs = marks ^ crs;
  w ^= (tabs - (tabs >> 7)) & kOnes * (kTab ^ kBar);  // 0x7F in each TAB, masked
  StoreWord(o, w);
  // The CR's place, or the last byte's when there is none (bit 63 marks byte 7).
  const auto cr = static_cast<unsigned>(std::countr_zero(crs | Word{1} << 63)) / 8;
  StoreWord(o + cr + 1, (w >> (8 * cr)) ^ (kCr ^ kLf));
  return (crs & (crs - 1)) == 0 ? o + sizeof(Word) + (crs != 0) : nullptr;
}

// Two words a step; a step where one of them has more than one CR goes a byte at a time.
std::size_t ConvertWords(const unsigned char* in, std::size_t size, unsigned char* out) {
  constexpr std::size_t kStep = 2 * sizeof(Word);
  unsigned char* o = out;
  std::size_t i = 0;
  for (; i + kStep <= size; i += kStep) {
    unsigned char* const next = StoreConverted(LoadWord(in + i), o);
    unsigned char* const after =
        next ? StoreConverted(LoadWord(in + i + sizeof(Word)), next) : nullptr;
    o = after ? after : o + ConvertScalar(in + i, kStep, o);
  }
  return static_cast<std::size_t>(o - out) + ConvertScalar(in + i, size - i, o);
}

#if ZEB_NEON

// Sixteen bytes a step, as the SSSE3 loop goes: TABs are replaced in the vector, then each half
// of it, beside eight LFs, is spread out by a table lookup that leaves an LF after each CR. The
// CRs of each half make a mask of 8 bits from the lanes' weights, added across the half.
std::size_t ConvertNeon(const unsigned char* in, std::size_t size, unsigned char* out) {
  static constexpr std::array<std::uint8_t, 16> kWeights = {1, 2, 4, 8, 16, 32, 64, 128,
                                                            1, 2, 4, 8, 16, 32, 64, 128};
  unsigned char* o = out;
  std::size_t i = 0;
  const uint8x16_t tab = vdupq_n_u8(kTab);
  const uint8x16_t cr = vdupq_n_u8(kCr);
  const uint8x16_t flip = vdupq_n_u8(kTab ^ kBar);
  const uint8x16_t weights = vld1q_u8(kWeights.data());
  const uint8x8_t lf = vdup_n_u8(kLf);
  for (; i + 16 <= size; i += 16) {
    uint8x16_t v = vld1q_u8(in + i);
    v = veorq_u8(v, vandq_u8(vceqq_u8(v, tab), flip));
    const uint8x16_t crs = vandq_u8(vceqq_u8(v, cr), weights);
    const unsigned m0 = vaddv_u8(vget_low_u8(crs));
    const unsigned m1 = vaddv_u8(vget_high_u8(crs));
    const uint8x16_t a =
        vqtbl1q_u8(vcombine_u8(vget_low_u8(v), lf), vld1q_u8(kExpansion.low[m0].data()));
    const uint8x16_t b =
        vqtbl1q_u8(vcombine_u8(lf, vget_high_u8(v)), vld1q_u8(kExpansion.high[m1].data()));
    vst1q_u8(o, a);
    vst1q_u8(o + 8 + kExpansion.crs[m0], b);
    o += 16 + kExpansion.crs[m0] + kExpansion.crs[m1];
  }
  return static_cast<std::size_t>(o - out) + ConvertWords(in + i, size - i, o);
}

#endif  // ZEB_NEON

// The loops this processor can run, fastest first, in an array of their own: finding them
// allocates nothing and cannot fail, whichever thread asks first.
struct Loops {
  std::array<ConversionLoop, 4> list{};
  std::size_t count = 0;

  constexpr void Add(ConversionLoop loop) noexcept { list[count++] = loop; }
};

Loops FindLoops() noexcept {
  Loops found;
#if ZEB_X86
  const loops::X86Loops x86 = loops::FindX86Loops();
  for (std::size_t i = 0; i < x86.count; ++i) found.Add(x86.list[i]);
#endif
#if ZEB_NEON
  found.Add({"neon", ConvertNeon});
#endif
  found.Add({"word", ConvertWords});
  found.Add({"scalar", ConvertScalar});
  return found;
}

// Found at the first call, so that no order of static initialisation can see them unset.
std::span<const ConversionLoop> Runnable() noexcept {
  static const Loops loops = FindLoops();
  return {loops.list.data(), loops.count};
}

}  // namespace

std::size_t ConvertBlock(const unsigned char* in, std::size_t size, unsigned char* out) {
  static const auto loop = Runnable().front().convert;
  return loop(in, size, out);
}

std::string_view ConversionPath() noexcept {
  return Runnable().front().name;
}

std::span<const ConversionLoop> RunnableLoops() noexcept {
  return Runnable();
}

}  // namespace zeb
