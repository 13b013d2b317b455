// The sizes of a conversion, in one place, with the relations between them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "converter/mapping.h"

namespace zeb {

inline constexpr std::size_t kPage = 4096;

// Input bytes a lane reads, converts and writes at a time. Each lane hands the turn to write to
// the other once per block, so larger blocks mean fewer hand-offs: measured on /dev/shm (1 GiB
// of records, the old output there), 512 KiB took about 0.1 of cat's CPU time less than 256 KiB,
// and 1 MiB no less at twice the memory. The keyboard is looked at before each block is
// written, so a key stops the run within a block.
inline constexpr std::size_t kBlockSize = std::size_t{512} * 1024;

// The lanes of a large conversion: while one writes its block, the other reads and converts the
// next one, each block on one core.
inline constexpr int kLanes = 2;

// An input smaller than this is converted by the main thread alone: two threads and their
// buffers cost more than they gain on it.
inline constexpr std::int64_t kLanesFrom = std::int64_t{1} << 20;

// The converted block: up to twice the input, and the loops' slack.
inline constexpr std::size_t kConvertedBlockSize = ConvertedCapacity(kBlockSize);

static_assert(kBlockSize % kPage == 0, "blocks are whole pages, for page-aligned reads");
static_assert(kLanesFrom >= kLanes * static_cast<std::int64_t>(kBlockSize),
              "every lane has at least one block of an input that gets lanes");
static_assert(kConvertedBlockSize >= 2 * kBlockSize, "every byte of a block may be a CR");

}  // namespace zeb
