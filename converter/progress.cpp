#include "converter/progress.h"

#include <charconv>
#include <cmath>

namespace zeb {

float PercentDone(std::int64_t count, std::int64_t length) {
  const long double quotient = static_cast<long double>(count) / static_cast<long double>(length);
  return static_cast<float>(quotient * 100.0L);
}

ProgressSchedule::ProgressSchedule(std::int64_t length) : length_(length), next_(FindFrom(1)) {}

// The percentage never falls as the count grows (each step of it is monotonic), so the first
// count that reaches the threshold is found by bisection.
std::int64_t ProgressSchedule::FindFrom(std::int64_t first) const {
  if (first > length_ || PercentDone(length_, length_) < threshold_) return length_ + 1;
  std::int64_t low = first, high = length_;
  while (low < high) {
    const std::int64_t mid = low + (high - low) / 2;
    if (PercentDone(mid, length_) >= threshold_) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

float ProgressSchedule::Advance() {
  const float percent = PercentDone(next_, length_);
  threshold_ += 0.5f;
  next_ = FindFrom(next_ + 1);
  return percent;
}

std::size_t SliceEnd(std::size_t offset, std::size_t size, std::int64_t count,
                     std::int64_t next_display) {
  const std::size_t left = size - offset;
  const std::int64_t to_display = next_display - count;
  if (to_display <= 0 || static_cast<std::uint64_t>(to_display) >= left) return size;
  return offset + static_cast<std::size_t>(to_display);
}

std::string FormatNumber(float value, NumberPattern pattern, std::string_view separator) {
  // A float times 10 is exact in a double, and std::round rounds half away from zero.
  const double scaled =
      std::round(static_cast<double>(value) * (pattern == NumberPattern::kOneDecimal ? 10.0 : 1.0));
  char digits[400];
  const auto result =
      std::to_chars(digits, digits + sizeof digits, std::fabs(scaled), std::chars_format::fixed, 0);
  std::string_view all(digits, static_cast<std::size_t>(result.ptr - digits));
  std::string text = std::signbit(scaled) && scaled != 0 ? "-" : "";
  if (pattern == NumberPattern::kWhole) {
    if (all != "0") text += all;
    return text;
  }
  const std::string_view whole = all.substr(0, all.size() - 1);
  if (whole != "" && whole != "0") text += whole;
  text += separator;
  text += all.back();
  return text;
}

}  // namespace zeb
