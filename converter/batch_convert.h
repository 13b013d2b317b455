// One file of zeb-batch through the conversion loop of both programs: a large file on lanes, as
// zeb converts it.
#pragma once

#include <atomic>
#include <cstdint>

#include "converter/block_loop.h"
#include "converter/block_memory.h"
#include "platform/batch.h"

namespace zeb::batch {

// Converts the whole of `input` into `output`, or into standard output when that is null: a
// file to the length taken at its open and no further, a `stream` up to its end. A file from
// kLanesFrom on going to a new file is converted on lanes, as zeb converts a large file going to
// a regular one, when `memory` has them and their threads can be had. A signal that stops the
// batch stops it before its next write. `bytes_done` counts the input bytes converted.
LoopEnd<platform::batch::Problem> ConvertFile(const platform::batch::Input& input, bool stream,
                                              platform::batch::Replacement* output,
                                              const BlockMemory& memory,
                                              std::atomic<std::int64_t>& bytes_done);

}  // namespace zeb::batch
