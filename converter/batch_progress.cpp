/*
 * Builds the progress text from one snapshot of counts: the rate is the average since the batch
 * began, and the time left assumes that rate holds.
 */
#include "converter/batch_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/text_cells.h"

namespace zeb::batch {

namespace {

std::string ShownTime(double seconds) {
  // Rounding comes before the split into fields so that a carry reaches them all: 59.6 becomes 60
  // and shows as "1:00", not "0:60".
  const auto total = static_cast<long long>(std::llround(seconds));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

}  // namespace

std::string ShownBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t unit = 0;
  // The second condition stops at the last unit, so a larger count just grows in EiB.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

std::string ProgressLine(const Progress& p, int width) {
  std::string line = std::to_string(p.files_done) + "/" + std::to_string(p.files) + " files, " +
                     ShownBytes(static_cast<double>(p.bytes_done));
  if (!p.bytes_unknown) line += " of " + ShownBytes(static_cast<double>(p.bytes));
  // The rate and the time left once there is something to measure them by.
  if (p.seconds >= 0.5 && p.bytes_done > 0) {
    const double rate = static_cast<double>(p.bytes_done) / p.seconds;
    line += ", " + ShownBytes(rate) + "/s";
    if (!p.bytes_unknown && p.bytes > p.bytes_done) {
      line += ", " + ShownTime(static_cast<double>(p.bytes - p.bytes_done) / rate) + " left";
    }
  }
  // Clamped while still signed: a width of 0 would otherwise turn into a huge size and cut
  // nothing.
  const auto room = static_cast<std::size_t>(std::max(width - 1, 0));
  if (line.size() > room) line.resize(room);
  return line;
}

}  // namespace zeb::batch
