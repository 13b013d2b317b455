// zeb's conversion: the input is read a block at a time, each piece of it mapped, the
// keyboard looked at, the piece written and counted, and the percentage shown as the count
// reaches each display. A large file going to a regular file runs the same loop on two lanes of
// its own, each taking every other block, while the main thread watches the keyboard and shows
// the displays.
#pragma once

#include <cstdint>

#include "converter/block_memory.h"

namespace zeb {

// Converts the first `length` bytes of file 1 (its length when the run took it, which `memory`
// was made for) into file 2, with the displays of the percentage done. Returns once every byte
// is converted; a key ends the program with the key stop, and a read or write that failed
// before it with the report (a file that ends before `length` is one).
void Convert(const BlockMemory& memory, std::int64_t length);

}  // namespace zeb
