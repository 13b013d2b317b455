/*
 * Pins the percentage text and the choice of byte counts at which progress is displayed. A plain
 * loop that tests every byte serves as the model, and the schedule, which jumps from one display
 * to the next, must yield the same counts and bit-identical percentages. Lengths too large for
 * that loop are checked display by display against the threshold rule instead. Both routes rest on
 * PercentDone, so its precision is pinned separately.
 */
#include "converter/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zeb {
namespace {

TEST(FormatNumberTest, RoundsTheExactBinaryValueHalfAwayFromZero) {
  struct Case {
    float value;
    const char* one_decimal;
    const char* whole;
  };
  // Ties are judged on the stored float: 6.25 is exact and rounds up to 6.3, while 99.95f is
  // stored slightly below 99.95 and gives 99.9. A zero integer part prints no digit, so 0.04 as a
  // whole number is an empty string.
  const Case cases[] = {
      {0.5f, ".5", "1"},
      {0.98f, "1.0", "1"},
      {6.25f, "6.3", "6"},
      {12.34f, "12.3", "12"},
      {33.333332f, "33.3", "33"},
      {66.66667f, "66.7", "67"},
      {99.95f, "99.9", "100"},
      {99.96f, "100.0", "100"},
      {100.0f, "100.0", "100"},
      {0.04f, ".0", ""},
      {12345.0f, "12345.0", "12345"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatNumber(c.value, NumberPattern::kOneDecimal), c.one_decimal) << c.value;
    EXPECT_EQ(FormatNumber(c.value, NumberPattern::kWhole), c.whole) << c.value;
  }
}

TEST(FormatNumberTest, UsesTheGivenSeparator) {
  EXPECT_EQ(FormatNumber(12.5f, NumberPattern::kOneDecimal, ","), "12,5");
  EXPECT_EQ(FormatNumber(0.5f, NumberPattern::kOneDecimal, ","), ",5");
  EXPECT_EQ(FormatNumber(100.0f, NumberPattern::kWhole, ","), "100");
}

struct Display {
  std::int64_t count;
  float percent;
  // Compares percent exactly, with no tolerance.
  bool operator==(const Display&) const = default;
};

// The rule as it reads: after every byte, compare and maybe display.
std::vector<Display> PerByte(std::int64_t length) {
  std::vector<Display> displays;
  float threshold = 0.5f;
  for (std::int64_t count = 1; count <= length; ++count) {
    const float percent = PercentDone(count, length);
    if (percent >= threshold) {
      displays.push_back({count, percent});
      // Rises one step per display, however far percent has jumped. With length 8 the first byte
      // gives 12.5 but the threshold only moves to 1.0, so each byte displays once.
      threshold += 0.5f;
    }
  }
  return displays;
}

std::vector<Display> Scheduled(std::int64_t length) {
  std::vector<Display> displays;
  ProgressSchedule schedule(length);
  while (schedule.next() <= length) {
    // Read before Advance(), which returns the percentage for this count and moves next() on.
    const std::int64_t count = schedule.next();
    displays.push_back({count, schedule.Advance()});
  }
  return displays;
}

std::vector<std::string> Texts(const std::vector<Display>& displays) {
  std::vector<std::string> texts;
  for (const Display& d : displays)
    texts.push_back(FormatNumber(d.percent, NumberPattern::kOneDecimal));
  return texts;
}

TEST(ProgressScheduleTest, KnownSequences) {
  EXPECT_TRUE(Scheduled(0).empty());
  EXPECT_EQ(Texts(Scheduled(1)), std::vector<std::string>{"100.0"});
  EXPECT_EQ(Texts(Scheduled(8)), (std::vector<std::string>{"12.5", "25.0", "37.5", "50.0", "62.5",
                                                           "75.0", "87.5", "100.0"}));
  EXPECT_EQ(Texts(Scheduled(16)).front(), "6.3");
  const std::vector<Display> thousand = Scheduled(1000);
  ASSERT_EQ(thousand.size(), 200u);
  for (std::size_t i = 0; i < thousand.size(); ++i) {
    // Half a percent of 1000 is 5 bytes, so display i falls on byte 5 * (i + 1).
    EXPECT_EQ(thousand[i].count, static_cast<std::int64_t>(5 * (i + 1)));
  }
  EXPECT_EQ(Texts(thousand).front(), ".5");
  EXPECT_EQ(Texts(thousand).back(), "100.0");
}

TEST(ProgressScheduleTest, SameDisplaysAsThePerByteRule) {
  std::vector<std::int64_t> lengths;
  // Spans both sides of 200, the length at which one byte is worth exactly one half-percent step.
  for (std::int64_t n = 1; n <= 1200; ++n) lengths.push_back(n);
  for (int bit = 11; bit <= 22; ++bit) {
    for (std::int64_t d = -3; d <= 3; ++d) lengths.push_back((std::int64_t{1} << bit) + d);
  }
  for (std::int64_t n : {9999, 123457, 1000001, 3000017}) lengths.push_back(n);
  for (std::int64_t length : lengths) {
    ASSERT_EQ(Scheduled(length), PerByte(length)) << "length " << length;
  }
}

// For lengths too large to walk byte by byte: each display must fall on the first count that
// reaches its threshold. On such lengths the single-precision percentage reaches 100.0 some
// bytes before the end, and that display is the last.
TEST(ProgressScheduleTest, HugeLengthsDisplayOnTheFirstCountReachingEachThreshold) {
  for (std::int64_t length :
       {std::int64_t{2147483647}, std::int64_t{2147483648}, std::int64_t{4294967297},
        std::int64_t{5} << 30, std::int64_t{1} << 40}) {
    const std::vector<Display> displays = Scheduled(length);
    float threshold = 0.5f;
    std::int64_t previous = 0;
    for (const Display& d : displays) {
      EXPECT_GE(d.percent, threshold) << length;
      EXPECT_EQ(d.percent, PercentDone(d.count, length));
      // When displays fall on adjacent counts, the count before is itself a display and may
      // already have passed this threshold, so the check is skipped.
      if (d.count - 1 > previous) {
        EXPECT_LT(PercentDone(d.count - 1, length), threshold) << length;
      }
      previous = d.count;
      threshold += 0.5f;
    }
    // Stops here when empty, since back() on an empty vector is undefined.
    ASSERT_FALSE(displays.empty());
    EXPECT_EQ(displays.back().percent, 100.0f);
    EXPECT_LE(length - displays.back().count, length / 10000);
    EXPECT_EQ(displays.size(), 200u) << length;
  }
}

TEST(PercentDoneTest, ComputesInExtendedPrecision) {
  EXPECT_EQ(PercentDone(1, 3), 33.333332f);
  // Dividing first and then multiplying by 100 in single precision would round to 66.66667f, one
  // float higher.
  EXPECT_EQ(PercentDone(2, 3), 66.666664f);
  EXPECT_EQ(PercentDone(5, 5), 100.0f);
  EXPECT_EQ(PercentDone(std::int64_t{5} << 30, std::int64_t{5} << 30), 100.0f);
}

}  // namespace
}  // namespace zeb
