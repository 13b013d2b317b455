// zeb-batch --info: what each input holds, counted without converting it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "converter/batch_options.h"

namespace zeb::batch {

struct Counts {
  std::int64_t bytes = 0, cr = 0, lf = 0, crlf = 0, tab = 0, nul = 0;
  unsigned char last = 0;  // the last byte counted, when `bytes` > 0
};

// Adds the `size` bytes at `data`, which follow those counted in `counts` already (a CR at the
// end of the last block and an LF at the start of this one are a pair).
void CountBlock(const unsigned char* data, std::size_t size, Counts& counts);

// The line of --info's header, and the line of `name` with its counts.
std::string InfoHeader();
std::string InfoLine(const Counts& counts, const std::string& name);

// Writes a line of counts for each name given ("-" is standard input), a folder with -r for the
// files under it; returns the exit status: 1 when any could not be read, or standard output
// could not be written (the counts end there).
int RunInfo(const Options& options, const std::vector<std::string>& names);

}  // namespace zeb::batch
