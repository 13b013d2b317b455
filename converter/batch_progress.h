// zeb-batch's progress line on a terminal, and the way names are shown in its messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text_cells.h"

namespace zeb::batch {

struct Progress {
  std::size_t files_done = 0, files = 0;
  std::int64_t bytes_done = 0, bytes = 0;
  double seconds = 0;          // since the batch began
  bool bytes_unknown = false;  // a stream is read: the bytes to come are not known
};

// "12/300 files, 1.5 MiB of 20.0 MiB, 8.2 MiB/s, 0:03 left", cut to `width` - 1 columns so that it
// never wraps; printable ASCII only. While a stream is read, the bytes done alone, without
// "of" and the time left: "1/1 files, 1.5 MiB, 8.2 MiB/s".
std::string ProgressLine(const Progress& progress, int width);

// A byte count as "512 B", "1.5 KiB", "20.0 MiB" ...
std::string ShownBytes(double bytes);

using platform::ShownName;

}  // namespace zeb::batch
