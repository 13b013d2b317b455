// zeb-batch's pieces with rules of their own: the command line, the names of a list, the output's
// name and the progress line.
#include "converter/batch_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "converter/batch_info.h"
#include "converter/batch_jobs.h"
#include "converter/batch_plan.h"
#include "converter/batch_progress.h"

namespace zeb::batch {
namespace {

using What = CommandLine::What;

// Each row goes through ParseCommandLine and each option is compared, so a row also pins the
// defaults of what it leaves out: suffix ".txt", no folder, jobs 0. "-rq0" is three flags in one
// argument, the 0 setting `null`. An empty argument after "--suf" is a value like another and
// empties the suffix. A lone "-" is a name, and after "--" so is whatever looks like an option.
TEST(BatchCommandLineTest, OptionsAndNames) {
  struct Case {
    std::vector<std::string> args;
    std::string output_dir, suffix;
    bool recursive, null, quiet;
    int jobs;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{"a"}, "", ".txt", false, false, false, 0, {"a"}},
      {{"-rq0", "-j4", "a", "b"}, "", ".txt", true, true, true, 4, {"a", "b"}},
      {{"-o", "out", "a", "-s", ".csv"}, "out", ".csv", false, false, false, 0, {"a"}},
      {{"--output-d=out", "--suf", "", "--rec", "a"}, "out", "", true, false, false, 0, {"a"}},
      {{"-oout", "--jobs", "1024", "-", "a"}, "out", ".txt", false, false, false, 1024, {"-", "a"}},
      {{"--", "-q", "--help", "a b"}, "", ".txt", false, false, false, 0, {"-q", "--help", "a b"}},
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(c.args);
    SCOPED_TRACE(c.args.front());
    // Ends the test at the first row that does not parse, as its options would mean nothing; the
    // parser's own error is printed.
    ASSERT_EQ(line.what, What::kRun) << line.error;
    EXPECT_EQ(line.options.output_dir, c.output_dir);
    EXPECT_EQ(line.options.suffix, c.suffix);
    EXPECT_EQ(line.options.recursive, c.recursive);
    EXPECT_EQ(line.options.null, c.null);
    EXPECT_EQ(line.options.quiet, c.quiet);
    EXPECT_EQ(line.options.jobs, c.jobs);
    EXPECT_EQ(line.options.names, c.names);
  }
}

// The arguments are judged from left to right and the first that settles the outcome wins:
// "--help" before "--bogus" gives the help, the other way round an error. Only the first "--" ends
// the options, so in "-- --" the second is a name, while "--" alone leaves none. With
// "--files-from" no name is needed.
TEST(BatchCommandLineTest, HelpVersionAndErrorsInOrder) {
  struct Case {
    std::vector<std::string> args;
    What what;
    std::string error;
  };
  const Case cases[] = {
      {{"a", "--help", "--bogus"}, What::kHelp, ""},
      {{"--vers"}, What::kVersion, ""},
      {{"--bogus", "--help"}, What::kUsageError, "unrecognized option '--bogus'"},
      {{"--files-from=list"}, What::kRun, ""},
      {{"-j"}, What::kUsageError, "option '-j' needs a value"},
      {{"-j", "1025", "a"}, What::kUsageError, "the jobs are a number from 1 to 1024"},
      {{"-j", "+3", "a"}, What::kUsageError, "the jobs are a number from 1 to 1024"},
      {{"--null=1", "a"}, What::kUsageError, "option '--null' takes no value"},
      {{"-rx", "a"}, What::kUsageError, "invalid option -- 'x'"},
      {{"--", "--"}, What::kRun, ""},
      {{"--"}, What::kUsageError, "no NAME given"},
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(c.args);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(line.what, c.what);
    // Compared on rows without an error too, where the text has to be empty.
    EXPECT_EQ(line.error, c.error);
  }
}

TEST(BatchCommandLineTest, TheNewOptionsAreRead) {
  const CommandLine line = ParseCommandLine({"-tuvn", "--output-file", "x y.csv", "--", "-a"});
  ASSERT_EQ(line.what, What::kRun) << line.error;
  const Options& o = line.options;
  EXPECT_TRUE(o.times && o.update && o.verbose && o.dry_run && !o.to_stdout && !o.info);
  EXPECT_EQ(o.output_file, "x y.csv");
  EXPECT_EQ(o.names, std::vector<std::string>{"-a"});
  // "--output" begins two options now.
  EXPECT_EQ(ParseCommandLine({"--output=x", "a"}).error, "option '--output' is ambiguous");
  EXPECT_TRUE(ParseCommandLine({"-c", "a", "a"}).options.to_stdout);
  // A long option may be cut short as long as only one begins that way.
  EXPECT_TRUE(ParseCommandLine({"--in", "a"}).options.info);
}

// The counts of `data` a byte at a time, as a reader would count them.
Counts Plain(const std::string& data) {
  Counts c;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // `cr` and `lf` also count the bytes of a CR LF pair, so the lone ones are `cr - crlf` and `lf
    // - crlf`, as the expected InfoLine below works them out.
    c.cr += data[i] == '\r';
    c.lf += data[i] == '\n';
    c.tab += data[i] == '\t';
    c.nul += data[i] == '\0';
    // A pair is counted at its CR; the length is checked before the next byte is read, so a CR
    // that ends the data is a lone one.
    c.crlf += data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n';
  }
  c.bytes = static_cast<std::int64_t>(data.size());
  if (!data.empty()) c.last = static_cast<unsigned char>(data.back());
  return c;
}

TEST(BatchInfoTest, CountsAcrossEveryBlockEdge) {
  // CR LF pairs at every place against the 16-byte lanes, and every byte that is counted.
  std::string data;
  // The runs of 0 to 18 x's shift each line end against the lanes. Where a run is empty,
  // neighbours can join: i = 37 ends in a CR, i = 38 starts with its LF, and the two count as one
  // more pair.
  for (int i = 0; i < 300; ++i) {
    data += std::string(static_cast<std::size_t>(i % 19), 'x');
    data += i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\r" : "\n\t";
    if (i % 7 == 0) data += std::string(1, '\0');
  }
  const Counts plain = Plain(data);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // The data is counted in three blocks, cut at `split` and at `end`, into one Counts. A pair cut
  // in two must still be counted once, so CountBlock has to carry over whether the block before
  // ended in a CR. At the last split, and when `second` is the whole size, some blocks are empty.
  for (std::size_t split = 0; split <= data.size(); ++split) {
    for (const std::size_t second : {std::size_t{1}, std::size_t{17}, data.size()}) {
      Counts c;
      const std::size_t end = std::min(data.size(), split + second);
      CountBlock(bytes, split, c);
      CountBlock(bytes + split, end - split, c);
      CountBlock(bytes + end, data.size() - end, c);
      ASSERT_EQ(std::tie(c.bytes, c.cr, c.lf, c.crlf, c.tab, c.nul),
                std::tie(plain.bytes, plain.cr, plain.lf, plain.crlf, plain.tab, plain.nul))
          << split << " " << second;
    }
  }
  // The data ends in a tab (i = 299 adds LF and tab, no NUL), which gives "yes"; no data at all
  // gives "no". Control characters in the name show as "?", so it cannot break the line or its
  // columns.
  EXPECT_EQ(InfoLine(plain, "a\tb\n"),
            std::to_string(data.size()) + "\t" + std::to_string(plain.cr - plain.crlf) + "\t" +
                std::to_string(plain.crlf) + "\t" + std::to_string(plain.lf - plain.crlf) + "\t" +
                std::to_string(plain.tab) + "\t" + std::to_string(plain.nul) + "\tyes\ta?b?\n");
  EXPECT_EQ(InfoLine(Counts{}, "e"), "0\t0\t0\t0\t0\t0\tno\te\n");
}

TEST(BatchUpdateTest, NotOlderWithinTheGranularity) {
  // 13,000,000,000 s would be 1.3e19 ns, more than the 9.2e18 an int64 holds, so these rows fail
  // if the times are compared as a single count of nanoseconds.
  constexpr std::int64_t kS = 1000000000, kFar = std::int64_t{13} * kS;  // kFar s: past 2262
  // An output is kept when it is a regular file and the input is newer by less than the
  // granularity. With 100.000000005 against 99.999999996 the difference is 9 ns, under 10, so it
  // is kept; one nanosecond more and it is not.
  const struct {
    std::int64_t input_seconds;
    std::int32_t input_ns;
    bool regular;
    std::int64_t seconds;
    std::int32_t ns;
    std::int64_t granularity;
    bool kept;
  } cases[] = {
      {100, 0, true, 100, 0, 1, true},
      {100, 0, true, 99, 999999999, 1, false},
      {100, 0, true, 101, 0, 1, true},
      {100, 0, false, 200, 0, 1, false},
      {100, 0, true, 98, 1, 2 * kS, true},  // FAT: 2 s
      {100, 0, true, 98, 0, 2 * kS, false},
      {100, 5, true, 99, 999999996, 10, true},  // the granularity borrows a second
      {100, 5, true, 99, 999999995, 10, false},
      {kFar, 7, true, kFar, 7, 1, true},
      {kFar, 7, true, kFar, 6, 1, false},
      {-kFar, 7, true, -kFar, 7, 1, true},
      {-kFar, 7, true, -kFar - 1, 8, 1, false},
  };
  for (const auto& c : cases) {
    const platform::batch::Time input{c.input_seconds, c.input_ns};
    EXPECT_EQ(UpToDate(input, {c.regular, {c.seconds, c.ns}, c.granularity}), c.kept)
        << c.input_seconds << " " << c.seconds << "." << c.ns;
  }
}

TEST(BatchNamesTest, ListsSplitAtTheirEnds) {
  using Names = std::vector<std::string>;
  // Empty lines give no name, and a last line without its LF still counts.
  EXPECT_EQ(SplitNames("a b\n\nc\r\n-d", false, false), (Names{"a b", "c\r", "-d"}));
  // Where no name holds a CR, lines ended in CR LF (a list written on Windows).
  EXPECT_EQ(SplitNames("a b\r\n\r\nc\r\r\nd\r", false, true), (Names{"a b", "c\r", "d\r"}));
  // The length is given because the literal holds NULs. With NUL as the end, an LF or CR belongs
  // to the name, even with the CR LF flag set.
  EXPECT_EQ(SplitNames(std::string("x\ny\0\0z\r\0", 8), true, true), (Names{"x\ny", "z\r"}));
  EXPECT_TRUE(SplitNames("", false, false).empty());
}

TEST(BatchNamesTest, OutputBase) {
  // Only one ".zeb" is taken off, in either case, and the suffix is added whether or not there was
  // one.
  const struct {
    const char *base, *suffix, *output;
  } cases[] = {
      {"a.zeb", ".txt", "a.txt"},
      {"a.ZeB", ".txt", "a.txt"},
      {"a.zeb.zeb", ".txt", "a.zeb.txt"},
      {".zeb", ".txt", ".txt"},
      {"a.txt", ".txt", "a.txt.txt"},
      {"zeb", ".txt", "zeb.txt"},
      {"a.zeb", "", "a"},
      {"a", "", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(OutputBase(c.base, c.suffix), c.output) << c.base;
}

// A job's names come back whole, whatever their lengths (a length's bytes change at 128 and
// 16,384; a name longer than a block has one of its own), and stay so as more are kept.
TEST(BatchNamesTest, JobsKeepTheirNames) {
  const std::size_t lengths[] = {0, 1, 127, 128, 16383, 16384, 70000, 3};
  Names names;
  std::vector<Job> jobs;
  std::vector<std::pair<std::string, std::string>> expected;
  for (int round = 0; round < 40; ++round) {
    for (const std::size_t length : lengths) {
      std::string input(length, static_cast<char>('a' + round % 26));
      if (!input.empty()) input.back() = 'x';
      // The index moves on by one each round, so in 40 rounds each input length meets each of the
      // eight base lengths five times.
      std::string base(lengths[(length + round) % std::size(lengths)], 'b');
      jobs.emplace_back().Name(names, input, base);
      expected.emplace_back(std::move(input), std::move(base));
    }
  }
  // Read back only after all 320 jobs are named, when both `jobs` and `names` have grown many
  // times.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_EQ(jobs[i].input(), expected[i].first) << i;
    ASSERT_EQ(jobs[i].base(), expected[i].second) << i;
  }
  EXPECT_EQ(Job().input(), "");
}

TEST(BatchProgressTest, Line) {
  EXPECT_EQ(ShownBytes(0), "0 B");
  EXPECT_EQ(ShownBytes(1023), "1023 B");
  EXPECT_EQ(ShownBytes(1536), "1.5 KiB");
  EXPECT_EQ(ShownBytes(20.0 * 1024 * 1024), "20.0 MiB");
  // 1 MiB in 2 s is 512 KiB/s; the 10 MiB left take 20 s at that rate.
  Progress p{3, 10, 1 << 20, 11 << 20, 2.0};
  EXPECT_EQ(ProgressLine(p, 80), "3/10 files, 1.0 MiB of 11.0 MiB, 512.0 KiB/s, 0:20 left");
  p.seconds = 0.1;  // too soon for a rate
  EXPECT_EQ(ProgressLine(p, 80), "3/10 files, 1.0 MiB of 11.0 MiB");
  p = {1, 2, 1, 7201, 1.0};
  EXPECT_EQ(ProgressLine(p, 80), "1/2 files, 1 B of 7.0 KiB, 1 B/s, 2:00:00 left");
  // The line stays one column short of the width: 11 leaves 10 characters, 1 leaves none.
  EXPECT_EQ(ProgressLine(p, 11), "1/2 files,");
  EXPECT_EQ(ProgressLine(p, 1), "");
  // A stream: the bytes done alone.
  p = {0, 1, 3 << 20, 0, 2.0, true};
  EXPECT_EQ(ProgressLine(p, 80), "0/1 files, 3.0 MiB, 1.5 MiB/s");
}

TEST(BatchProgressTest, NamesShowNoControls) {
  EXPECT_EQ(ShownName("a\x1b[31mb\r\n\x7f.zeb"), "a?[31mb???.zeb");
  // A byte that is no valid UTF-8 becomes one "?"; a whole character after it is kept.
  EXPECT_EQ(ShownName("\xff\xc3\xa9"), "?\xc3\xa9");
}

}  // namespace
}  // namespace zeb::batch
