// The loops of the byte mapping share these: the processor's vector units, the bytes the
// mapping changes, the byte-at-a-time loop for a block's tail, and the vector loops' table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "converter/mapping.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEB_X86 1
// glibc has looked at the processor before the program starts, and tells what it found: asking
// it costs no CPUID instruction (in a virtual machine each one is a trip to the hypervisor), and
// libgcc's own look, which __builtin_cpu_supports needs and which runs at every start, is not
// linked in. Elsewhere (MinGW, another C library) the compiler's look is taken.
#if __has_include(<sys/platform/x86.h>)
// The header is written in C, with its _Bool, which GCC takes in C++ and clang does not.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define ZEB_GLIBC_FEATURES 1
#else
#include <cpuid.h>
#endif
#endif

// NEON is part of every arm64 processor. Little-endian only: the loop's lanes are taken in
// memory order, which the big-endian variant of the instruction set numbers otherwise.
#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(__AARCH64EB__)
#include <arm_neon.h>
#define ZEB_NEON 1
#endif

namespace zeb::loops {

inline constexpr unsigned char kTab = 9;
inline constexpr unsigned char kCr = 13;
inline constexpr unsigned char kLf = 10;
inline constexpr unsigned char kBar = '|';

// A byte at a time: the plainest form of the mapping, and the tail of every other loop.
std::size_t ConvertScalar(const unsigned char* in, std::size_t size, unsigned char* out);

#if ZEB_X86 || ZEB_NEON

// For each pattern of CRs among 8 bytes: the shuffles that spread the bytes out to leave a gap
// after each CR, and the number of CRs. The vector loops shuffle each half of a 16-byte vector
// on its own, from a copy whose other half is all LFs: a gap takes its byte from there. `low`
// spreads bytes 0-7 (an LF is byte 8), `high` bytes 8-15 (an LF is byte 0). The count comes
// from the table rather than a POPCNT instruction, which some processors with SSSE3 lack.
struct Expansion {
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> low;
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> high;
  std::array<std::uint8_t, 256> crs;
};

constexpr Expansion MakeExpansion() {
  Expansion e{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned j = 0;
    for (unsigned i = 0; i < 8; ++i) {
      e.low[mask][j] = static_cast<std::uint8_t>(i);
      e.high[mask][j++] = static_cast<std::uint8_t>(8 + i);
      if ((mask >> i) & 1u) {
        e.low[mask][j] = 8;
        e.high[mask][j++] = 0;
        ++e.crs[mask];
      }
    }
    for (; j < 16; ++j) {
      e.low[mask][j] = 8;
      e.high[mask][j] = 0;
    }
  }
  return e;
}

inline constexpr Expansion kExpansion = MakeExpansion();

#endif  // ZEB_X86 || ZEB_NEON

#if ZEB_X86
// The x86 loops this processor can run, fastest first.
struct X86Loops {
  std::array<ConversionLoop, 2> list{};
  std::size_t count = 0;
};
X86Loops FindX86Loops() noexcept;
#endif

}  // namespace zeb::loops
