// Fuzzes the conversion as the run does it: blocks of a chosen size, cut again at chosen
// display points, each slice converted into a buffer of exactly the promised capacity; the
// result must be the one-byte-at-a-time conversion. Also checks the display schedule against
// the per-byte rule for the input's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "converter/mapping.h"
#include "converter/progress.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Reference(const std::uint8_t* in, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    if (in[i] == '\t') {
      out += '|';
    } else if (in[i] == '\r') {
      out += "\r\n";
    } else {
      out += static_cast<char>(in[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t block = 1 + (data[0] | (data[1] << 8)) % 4096;
  const unsigned display_count = data[2] % 16;
  data += 3;
  size -= 3;
  // Display points taken from the input's own bytes, so they move with it.
  std::set<std::int64_t> displays;
  for (unsigned k = 0; k < display_count && k < size; ++k) {
    displays.insert(1 + static_cast<std::int64_t>((data[k] * 131u + k * 977u) % (size + 1)));
  }
  displays.insert(static_cast<std::int64_t>(size) + 1);  // past the end: no more displays

  std::string out;
  std::int64_t count = 0;
  auto next = displays.begin();
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = std::min(block, size - at);
    for (std::size_t offset = 0; offset < n;) {
      while (*next <= count) ++next;
      const std::size_t end = zeb::SliceEnd(offset, n, count, *next);
      Check(end > offset && end <= n);
      const std::size_t slice = end - offset;
      const auto buffer = std::make_unique<unsigned char[]>(zeb::ConvertedCapacity(slice));
      const std::size_t converted = zeb::ConvertBlock(data + at + offset, slice, buffer.get());
      Check(converted <= 2 * slice);
      out.append(reinterpret_cast<const char*>(buffer.get()), converted);
      count += static_cast<std::int64_t>(slice);
      offset = end;
    }
    at += n;
  }
  Check(out == Reference(data, size));

  // The schedule finds the same displays as the rule applied after every byte.
  const auto length = static_cast<std::int64_t>(size);
  zeb::ProgressSchedule schedule(length);
  float threshold = 0.5f;
  for (std::int64_t c = 1; c <= length; ++c) {
    const float percent = zeb::PercentDone(c, length);
    if (percent >= threshold) {
      Check(schedule.next() == c);
      Check(schedule.Advance() == percent);
      threshold += 0.5f;
    } else {
      Check(schedule.next() != c);
    }
  }
  Check(schedule.next() > length);
  return 0;
}
