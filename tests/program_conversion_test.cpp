// The built program on outputs large enough to be written from a thread: the output is exact
// across the point where the writer starts, and a write that fails in that thread is reported
// as one that fails directly.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace zeb::test {
namespace {

RunOptions In(const TempDir& dir) {
  RunOptions options;
  options.dir = dir.path();
  return options;
}

// Random bytes with TABs and CRs in runs, so that pieces end inside runs of them.
std::string RandomInput(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  const char alphabet[] = {'\t', '\r', '\n', 'a', '\0', '\xff', '\t', '\r', 'b'};
  std::string in(size, '\0');
  for (std::size_t i = 0; i < in.size();) {
    const char c = alphabet[random() % sizeof alphabet];
    for (std::size_t run = 1 + random() % 40; run > 0 && i < in.size(); --run) in[i++] = c;
  }
  return in;
}

TEST(LargeOutputTest, ExactAcrossTheStartOfTheWriter) {
  struct Case {
    const char* what;
    std::string in;
  };
  const Case cases[] = {
      {"just under 1 MiB out, written directly", RandomInput((std::size_t{1} << 20) - 40000, 1)},
      {"the writer starts near the end", RandomInput((std::size_t{1} << 20) + 3, 2)},
      {"several MiB", RandomInput((std::size_t{7} << 20) + 12345, 3)},
      // Whole blocks of CRs between displays: each piece fills a writer's slot to the brim.
      {"CRs only, 60 MiB", std::string((std::size_t{60} << 20) + 1, '\r')},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", c.in);
    const RunResult r = RunZeb({"in", "out"}, In(dir));
    ASSERT_EQ(r.exit_code, 0) << c.what << ": " << r.out;
    EXPECT_TRUE(r.out.ends_with("Conversion Complete\r\n")) << c.what;
    const std::string out = ReadFile(dir / "out");
    const std::string expected = ReferenceConvert(c.in);
    ASSERT_EQ(out.size(), expected.size()) << c.what;
    EXPECT_TRUE(out == expected) << c.what;
  }
}

// Faults on the input's reads and the output's writes past the first MiB, made in the threads
// that convert a large file: every block there is 512 KiB, read and written whole.
TEST(LargeOutputTest, FaultsInTheWritersAreReported) {
  struct Case {
    const char* fault;
    long file_size_limit;
    std::string report;  // empty: the conversion must succeed all the same
  };
  const Case cases[] = {
      {"write fail:5 8", -1, Report("Device unavailable", "0502:0005")},
      {"write fail:28 8", -1, Report("Disk full", "0502:001C")},
      {"write zero 8", -1, Report("Disk full", "0502:001C")},
      {"", 3000000, Report("Disk full", "0502:001B")},
      {"write eintr 3", -1, ""},
      {"write short 3", -1, ""},
      {"read fail:5 5", -1, Report("Device unavailable", "0401:0005")},
      {"read cut:13 5", -1, Report("Path/File access error", "0401:000D")},
      {"read end 5", -1, Report("Path/File access error", "0401:003D")},
      {"read eintr 3", -1, ""},
      {"read short 3", -1, ""},
  };
  std::string in;
  for (int i = 0; in.size() < 6000000; ++i) in += "k\t" + std::to_string(i) + "\r";
  const std::string expected = ReferenceConvert(in);
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", in);
    RunOptions options = In(dir);
    options.file_size_limit = c.file_size_limit;
    if (*c.fault != '\0') {
      options.env = {std::string("LD_PRELOAD=") + ZEB_FAULT_SHIM,
                     std::string("ZEB_FAULT=") + c.fault,
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
    }
    const RunResult r = RunZeb({"in", "out"}, options);
    const std::string out = ReadFile(dir / "out");
    if (c.report.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.fault << ": " << r.out;
      EXPECT_TRUE(out == expected) << c.fault;
    } else {
      EXPECT_EQ(r.exit_code, 255) << c.fault;
      EXPECT_TRUE(r.out.ends_with(c.report)) << c.fault << ": " << r.out;
      // The failure came after the first MiB, and what was written is a prefix.
      EXPECT_GT(out.size(), std::size_t{1} << 20) << c.fault;
      EXPECT_EQ(expected.compare(0, out.size(), out), 0) << c.fault;
    }
  }
}

}  // namespace
}  // namespace zeb::test
