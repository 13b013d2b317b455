// The built program on inputs on either side of the size from which two lanes convert: the
// output is exact either way, a read or write that fails on a lane is reported as one on the
// main thread is, and a key and a failure give one outcome whatever the size.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

TEST(LargeOutputTest, ExactOnEitherSideOfTheLanes) {
  struct Case {
    const char* what;
    std::string in;
  };
  const Case cases[] = {
      {"just under 1 MiB, on the main thread alone",
       RandomInput((std::size_t{1} << 20) - 40000, 1)},
      {"just over 1 MiB, on the lanes", RandomInput((std::size_t{1} << 20) + 3, 2)},
      {"several MiB", RandomInput((std::size_t{7} << 20) + 12345, 3)},
      // Whole blocks of CRs: each converted block fills its buffer to the brim.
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

// An input that another program is still writing: zeb converts the bytes it had when it took
// the input's length, the memory it took for that length serving the whole run, whether the
// file was small, large enough for the lanes, or grows past the size from which they convert.
TEST(LargeOutputTest, InputGrownAfterTheStartIsConvertedToItsFirstLength) {
  struct Case {
    const char* what;
    std::size_t size;
    long grown;
  };
  const Case cases[] = {
      {"a few bytes, grown by a few KiB", 10, 5000},
      {"main thread alone, grown past the lanes' size", std::size_t{600} << 10, 3L << 20},
      {"on the lanes, grown by a block and a half", std::size_t{3} << 20, 768L << 10},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string in = RandomInput(c.size, 11);
    WriteFile(dir / "in", in);
    RunOptions options = In(dir);
    // The second open is the output's create (the first the input's): the input's length was
    // taken before it.
    options.env = FaultEnv("open grow 2");
    options.env.push_back("ZEB_FAULT_PLANT=" + (dir / "in"));
    options.env.push_back("ZEB_FAULT_GROW=" + std::to_string(c.grown));
    const RunResult r = RunZeb({"in", "out"}, options);
    ASSERT_EQ(r.exit_code, 0) << c.what << ": " << r.out;
    ASSERT_EQ(ReadFile(dir / "in").size(), c.size + static_cast<std::size_t>(c.grown)) << c.what;
    const std::string out = ReadFile(dir / "out");
    const std::string expected = ReferenceConvert(in);
    EXPECT_EQ(out.size(), expected.size()) << c.what;
    EXPECT_TRUE(out == expected) << c.what;
  }
}

// Faults on the input's reads and the output's writes past the first MiB, made on the lanes
// that convert a large file: every block there is 512 KiB, read and written whole.
TEST(LargeOutputTest, FaultsOnTheLanesAreReported) {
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
      // The write-back started behind the writes finds the device failing.
      {"writeback fail:5 1", -1, Report("Device unavailable", "0502:0005")},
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
      options.env = FaultEnv(c.fault);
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

// A read or write that fails while a key is typed at that very moment: the failure came first
// (the reads of the first blocks, before any key is looked at; the write of a block whose key
// check had passed), so it is reported, on the main thread alone and on the lanes alike.
TEST(LargeOutputTest, KeyAtAFailureStillReportsTheFailure) {
  struct Case {
    const char* what;
    std::size_t size;
    const char* fault;
    std::string report;
  };
  const Case cases[] = {
      {"main thread, read", std::size_t{600} << 10, "read failkey:5 1",
       Report("Device unavailable", "0401:0005")},
      {"lanes, read", std::size_t{6} << 20, "read failkey:5 1",
       Report("Device unavailable", "0401:0005")},
      {"main thread, write", std::size_t{600} << 10, "write failkey:5 1",
       Report("Device unavailable", "0502:0005")},
      {"lanes, write", std::size_t{6} << 20, "write failkey:5 1",
       Report("Device unavailable", "0502:0005")},
  };
  for (const Case& c : cases) {
    const std::string in = RandomInput(c.size, 7);
    for (int round = 0; round < 10; ++round) {
      TempDir dir;
      WriteFile(dir / "in", in);
      ASSERT_EQ(mkfifo((dir / "keys").c_str(), 0600), 0);
      RunOptions options = In(dir);
      options.stdin_mode = Stdin::kPath;
      options.stdin_path = dir / "keys";
      options.env = FaultEnv(c.fault);
      options.env.push_back("ZEB_FAULT_KEYS=" + (dir / "keys"));
      const RunResult r = RunZeb({"in", "out"}, options);
      EXPECT_EQ(r.exit_code, 255) << c.what << ", round " << round << ": " << r.out;
      EXPECT_TRUE(r.out.ends_with(c.report)) << c.what << ", round " << round << ": " << r.out;
    }
  }
}

}  // namespace
}  // namespace zeb::test
