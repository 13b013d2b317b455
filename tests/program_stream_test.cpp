// The built program with standard output redirected: exact bytes, exit codes, files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace zeb::test {
namespace {

const std::string kUsage =
    "This utility will convert just about any ZEB formatted data (such as DEDuzo).\r\n"
    "ZEB will replace TABs with a vertical pipe and correct the\r\n"
    "record terminator from CR to CRLF.\r\n"
    "\r\n"
    "Usage:  ZEB  File1  OutFile\r\n"
    "\r\n"
    "zeb " ZEB_VERSION
    " - see the manual page zeb(1) for details.\r\n"
    "\r\n"
    "\r\n";

const std::string kTitle = "ZEB to PC Data Conversion                    (c) zeb 2026\r\n\r\n";

const std::string kInput = "NAME\tCITY\rAda\tLondon\rAlan\tWilmslow\r";

RunOptions In(const TempDir& dir) {
  RunOptions options;
  options.dir = dir.path();
  return options;
}

std::vector<std::string> Files(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The lines of the percentage displays in a redirected output, in order.
std::vector<std::string> Displays(const std::string& out) {
  std::vector<std::string> shown;
  const std::string label = "Percent Complete:  ";
  for (std::size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1)) {
    const std::size_t end = out.find("\r\n", at);
    shown.push_back(out.substr(at + label.size(), end - at - label.size()));
  }
  return shown;
}

TEST(UsageTest, WithoutTwoNamesPrintsTheUsageAndTouchesNothing) {
  const std::vector<std::vector<std::string>> calls = {
      {}, {"only.txt"}, {"in.txt\tout.txt"}, {"   "}};
  for (const auto& args : calls) {
    TempDir dir;
    WriteFile(dir / "only.txt", kInput);
    const RunResult r = RunZeb(args, In(dir));
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(Files(dir), std::vector<std::string>{"only.txt"});
    EXPECT_EQ(ReadFile(dir / "only.txt"), kInput);
  }
}

TEST(StartTest, MissingInputIsReportedAndTheOutputKept) {
  TempDir dir;
  WriteFile(dir / "out.txt", "keep me");
  const RunResult r = RunZeb({"missing.txt", "out.txt"}, In(dir));
  EXPECT_EQ(r.out, "MISSING.TXT does not exist.\r\n\r\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadFile(dir / "out.txt"), "keep me");
}

TEST(StartTest, NamesAreShownUpperCasedAndUsedAsTyped) {
  TempDir dir;
  WriteFile(dir / "data.txt", kInput);
  WriteFile(dir / "out.txt", "old contents");
  const RunResult r = RunZeb({"data.txt", "out.txt"}, In(dir));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.substr(0, kTitle.size() + 28), kTitle + "DATA.TXT      OUT.TXT\r\n" + "Perce");
  EXPECT_EQ(ReadFile(dir / "out.txt"), ReferenceConvert(kInput));
  EXPECT_EQ(ReadFile(dir / "data.txt"), kInput);
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"data.txt", "out.txt"}));
}

TEST(StartTest, LeadingBlanksAreIgnoredAndTheOutputNameKeepsItsBlanks) {
  TempDir dir;
  WriteFile(dir / "in", kInput);
  const RunResult r = RunZeb({"  in", "my out"}, In(dir));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(ReadFile(dir / "my out"), ReferenceConvert(kInput));
}

TEST(StartTest, EmptyInputGivesAnEmptyOutputAndTheCompletion) {
  TempDir dir;
  WriteFile(dir / "in", "");
  const RunResult r = RunZeb({"in", "out"}, In(dir));
  EXPECT_EQ(r.out,
            kTitle + "IN            OUT\r\nPercent Complete:  100\r\nConversion Complete\r\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(std::filesystem::file_size(dir / "out"), 0u);
}

// Each row: what is wrong, the names, the report, and the name the failing step worked on; and
// what must still be there afterwards.
TEST(FailureTest, ReportsTheMessageAndEndsWith255) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string report;
    std::string name;  // as the line on standard error gives it
  };
  const Case cases[] = {
      {"output name beginning with a blank",
       {"in.txt", " out"},
       Report("Bad file name", "0100:0000"),
       " out"},
      {"empty output name", {"in.txt", ""}, Report("File not found", "0200:0002"), ""},
      {"output holding a wildcard that matches",
       {"in.txt", "*.txt"},
       Report("Bad file name", "0200:0000"),
       "*.txt"},
      {"output holding a wildcard that matches nothing",
       {"in.txt", "*.none"},
       Report("Bad file name", "0300:0000"),
       "*.none"},
      {"input with a refused character",
       {"in;txt", "out"},
       Report("Bad file name", "0100:0000"),
       "in;txt"},
      {"output in a missing folder",
       {"in.txt", "nofolder/out"},
       Report("Path not found", "0302:0002"),
       "nofolder/out"},
      {"output is a folder",
       {"in.txt", "folder"},
       Report("Path/File access error", "0302:0015"),
       "folder"},
      {"read-only output",
       {"in.txt", "readonly.txt"},
       Report("Path/File access error", "0200:000D"),
       "readonly.txt"},
      {"output is the input",
       {"in.txt", "in.txt"},
       Report("File already open", "0201:0000"),
       "in.txt"},
      {"output is a hard link to the input",
       {"in.txt", "hard.txt"},
       Report("File already open", "0201:0000"),
       "hard.txt"},
      {"output is a symbolic link to the input",
       {"in.txt", "soft.txt"},
       Report("File already open", "0201:0000"),
       "soft.txt"},
      {"output is the input by another path",
       {"in.txt", "./folder/../in.txt"},
       Report("File already open", "0201:0000"),
       "./folder/../in.txt"},
      {"full disk", {"in.txt", "/dev/full"}, Report("Disk full", "0502:001C"), "/dev/full"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in.txt", kInput);
    WriteFile(dir / "other.txt", "other");
    WriteFile(dir / "readonly.txt", "read only");
    ASSERT_EQ(chmod((dir / "readonly.txt").c_str(), 0444), 0);
    ASSERT_EQ(link((dir / "in.txt").c_str(), (dir / "hard.txt").c_str()), 0);
    std::filesystem::create_symlink("in.txt", dir / "soft.txt");
    std::filesystem::create_directory(dir / "folder");
    const RunResult r = RunZeb(c.args, In(dir));
    EXPECT_EQ(r.exit_code, 255) << c.what;
    // The report comes last, after the title screen for failures once the files are open.
    ASSERT_GE(r.out.size(), c.report.size()) << c.what;
    EXPECT_EQ(r.out.substr(r.out.size() - c.report.size()), c.report) << c.what << ": " << r.out;
    // Standard error is another file: the report line is there too, after the name.
    EXPECT_EQ(r.err, "zeb: " + c.name + ": " + c.report.substr(2, c.report.size() - 4) + "\n")
        << c.what;
    EXPECT_EQ(ReadFile(dir / "in.txt"), kInput) << c.what;
    EXPECT_EQ(ReadFile(dir / "other.txt"), "other") << c.what;
    EXPECT_EQ(ReadFile(dir / "readonly.txt"), "read only") << c.what;
  }
}

// A regular output is written by a thread of its own; a failure there is reported like any
// other, and the output keeps the converted bytes written before it.
TEST(FailureTest, FullDiskForARegularOutput) {
  TempDir dir;
  std::string in;
  for (int i = 0; in.size() < 3000000; ++i) in += "field\t" + std::to_string(i) + "\r";
  WriteFile(dir / "in", in);
  RunOptions options = In(dir);
  options.file_size_limit = 1000000;
  const RunResult r = RunZeb({"in", "out"}, options);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_TRUE(r.out.ends_with(Report("Disk full", "0502:001B"))) << r.out;
  const std::string out = ReadFile(dir / "out");
  EXPECT_LE(out.size(), 1000000u);
  EXPECT_EQ(ReferenceConvert(in).compare(0, out.size(), out), 0);
  EXPECT_EQ(ReadFile(dir / "in"), in);
}

// System calls on the files made to fail or misbehave: each row gives the fault, and either the
// report it must give (on standard error after the name of the file it is about) or, for a
// fault the program must ride out, nothing.
TEST(FailureTest, SystemCallFaults) {
  struct Case {
    const char* fault;
    std::string report;  // empty: the conversion must succeed all the same
    std::string name;
  };
  const Case cases[] = {
      {"read fail:5 1", Report("Device unavailable", "0401:0005"), "in"},
      {"read fail:13 2", Report("Path/File access error", "0401:000D"), "in"},
      {"write fail:5 1", Report("Device unavailable", "0502:0005"), "out"},
      {"write fail:28 2", Report("Disk full", "0502:001C"), "out"},  // the second block
      {"write zero 2", Report("Disk full", "0502:001C"), "out"},
      {"write fail:122 1", Report("Disk full", "0502:007A"), "out"},
      {"close fail:28 2", Report("Disk full", "0702:001C"), "out"},
      {"close fail:5 2", Report("Device unavailable", "0702:0005"), "out"},
      // The flush before the completion: the disk could not take what was written.
      {"sync fail:5 1", Report("Device unavailable", "0702:0005"), "out"},
      {"sync fail:28 1", Report("Disk full", "0702:001C"), "out"},
      {"read eintr 1", "", ""},
      {"read short 1", "", ""},
      {"write eintr 1", "", ""},
      {"write short 1", "", ""},
  };
  // Two blocks, converted by the main thread alone.
  std::string in;
  for (int i = 0; in.size() < 1000000; ++i) in += "k\t" + std::to_string(i) + "\r";
  const std::string expected = ReferenceConvert(in);
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", in);
    RunOptions options = In(dir);
    options.env = FaultEnv(c.fault);
    const RunResult r = RunZeb({"in", "out"}, options);
    EXPECT_EQ(ReadFile(dir / "in"), in) << c.fault;
    const std::string out = ReadFile(dir / "out");
    if (c.report.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.fault << ": " << r.out;
      EXPECT_TRUE(out == expected) << c.fault;
      EXPECT_TRUE(r.out.ends_with("Conversion Complete\r\n")) << c.fault;
    } else {
      EXPECT_EQ(r.exit_code, 255) << c.fault;
      EXPECT_TRUE(r.out.ends_with(c.report)) << c.fault << ": " << r.out;
      EXPECT_EQ(r.err, "zeb: " + c.name + ": " + c.report.substr(2, c.report.size() - 4) + "\n")
          << c.fault;
      // What was written before the failure is a prefix of the conversion.
      EXPECT_EQ(expected.compare(0, out.size(), out), 0) << c.fault;
    }
  }
}

// How often `text` stands in `all`.
int Count(const std::string& all, const std::string& text) {
  int n = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// Standard error another file than standard output (/dev/null, a file, a pipe): a report and a
// missing input are there too, as one line after "zeb: " and the name as typed, controls shown
// as "?". With both into one log, or
// into one pipe, the line is there once, as standard output has it.
TEST(FailureTest, StandardErrorLineNamesTheFile) {
  struct Case {
    const char* what;
    std::string names;    // after "$ZEB", as bash reads them
    std::string streams;  // the redirections
    std::string file;     // what the command leaves there
    std::string line;     // what is in `file` (when it is "err") or in it once
  };
  const std::string report = "Path not found in module ZEB      at address 0302:0002";
  const std::string missing = "NOPE.ZEB does not exist.";
  const Case cases[] = {
      {"report, output to /dev/null", "in Nowhere/Out.txt", ">/dev/null 2>err", "err",
       "zeb: Nowhere/Out.txt: " + report + "\n"},
      {"missing input, output to /dev/null", "Nope.zeb out", ">/dev/null 2>err", "err",
       "zeb: Nope.zeb: " + missing + "\n"},
      {"report, output to a file", "in Nowhere/Out.txt", ">log 2>err", "err",
       "zeb: Nowhere/Out.txt: " + report + "\n"},
      {"report, output to a pipe", "in Nowhere/Out.txt", "2>err | cat >log", "err",
       "zeb: Nowhere/Out.txt: " + report + "\n"},
      {"controls in a name", "in $'a\\x1b[2J\\a\\x9b1m/out'", ">log 2>err", "err",
       "zeb: a?[2J??1m/out: Bad file name in module ZEB      at address 0100:0000\n"},
      {"a reordering character and a bad byte in a report's name",
       "in $'\\xe2\\x80\\xaeNowhere/O\\xffut.txt'", ">log 2>err", "err",
       "zeb: ?Nowhere/O?ut.txt: " + report + "\n"},
      {"the same in a missing input", "$'n\\xffo\\xe2\\x80\\xaepe' out", ">log 2>err", "err",
       "zeb: n?o?pe: N?O?PE does not exist.\n"},
      {"report, both into one log", "in Nowhere/Out.txt", ">log 2>&1", "log", report},
      {"missing input, both into one log", "Nope.zeb out", ">log 2>&1", "log", missing},
      {"report, both into one pipe", "in Nowhere/Out.txt", "2>&1 | cat >log", "log", report},
      {"a run that completes says nothing there", "in out", ">/dev/null 2>err", "err", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", kInput);
    const std::string command = "cd '" + dir.path().string() + "' && ZEB='" + ZebPath() +
                                "' bash -c \"\\$ZEB " + c.names + " " + c.streams + "\" </dev/null";
    // The exit status is the report's or 0; what counts here is where the line went.
    (void)std::system(command.c_str());
    const std::string got = ReadFile(dir / c.file);
    if (c.file == "err") {
      EXPECT_EQ(got, c.line) << c.what;
    } else {
      EXPECT_EQ(Count(got, c.line), 1) << c.what << ":\n" << got;
      EXPECT_EQ(got.find("zeb: "), std::string::npos) << c.what << ":\n" << got;
    }
  }
}

TEST(FailureTest, ReportBeforeAnyFileIsOpenIsAllThatIsPrinted) {
  TempDir dir;
  WriteFile(dir / "in.txt", kInput);
  const RunResult r = RunZeb({"in.txt", " out"}, In(dir));
  EXPECT_EQ(r.out, Report("Bad file name", "0100:0000"));
}

TEST(KeyboardTest, StandardInputThatIsNoTerminal) {
  struct Case {
    const char* what;
    Stdin mode;
    std::string typed;
    bool stopped;
  };
  const Case cases[] = {
      {"at its end at once: no key will come", Stdin::kDevNull, "", false},
      {"closed", Stdin::kClosed, "", false},
      {"an open pipe that stays silent does not block the run", Stdin::kOpenPipe, "", false},
      {"a byte that is ready is a key", Stdin::kText, "q", true},
  };
  // Several blocks: zeb looks for a key after the first one, while most of the input is unread.
  std::string in;
  for (int i = 0; in.size() < 1500000; ++i) in += "key\t" + std::to_string(i) + "\r";
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in.txt", in);
    RunOptions options = In(dir);
    options.stdin_mode = c.mode;
    options.input = c.typed;
    const RunResult r = RunZeb({"in.txt", "out.txt"}, options);
    EXPECT_EQ(r.exit_code, 0) << c.what;
    const bool stopped = r.out.find("Key Pressed...Terminating . . .\r\n\r\n") != std::string::npos;
    EXPECT_EQ(stopped, c.stopped) << c.what << ": " << r.out;
    EXPECT_EQ(r.out.find("Conversion Complete") != std::string::npos, !c.stopped) << c.what;
    const std::string out = ReadFile(dir / "out.txt");
    const std::string expected = ReferenceConvert(in);
    if (c.stopped) {
      // The key may come a little after the start: the output holds the conversion of whole
      // bytes before the point where it was seen.
      EXPECT_LT(out.size(), expected.size()) << c.what;
      EXPECT_EQ(expected.compare(0, out.size(), out), 0) << c.what;
      EXPECT_TRUE(out.empty() || out.back() != '\r') << c.what;
    } else {
      EXPECT_TRUE(out == expected) << c.what;
    }
  }
}

TEST(ProgressTest, RedirectedOutputHoldsEveryDisplayAsALine) {
  struct Case {
    std::size_t length;
    std::vector<std::string> shown;  // empty: checked by count and ends below
    std::size_t count;
  };
  const Case cases[] = {
      {0, {"100"}, 1},
      {1, {"100.0", "100"}, 2},
      {8, {"12.5", "25.0", "37.5", "50.0", "62.5", "75.0", "87.5", "100.0", "100"}, 9},
      {3, {"33.3", "66.7", "100.0", "100"}, 4},
      {1000, {}, 201},
      {700001, {}, 201},  // slices of several blocks between displays
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string in(c.length, 'x');
    for (std::size_t i = 0; i < in.size(); i += 7) in[i] = (i % 2 == 0) ? '\t' : '\r';
    WriteFile(dir / "in", in);
    const RunResult r = RunZeb({"in", "out"}, In(dir));
    ASSERT_EQ(r.exit_code, 0) << c.length;
    const std::vector<std::string> shown = Displays(r.out);
    if (!c.shown.empty()) {
      EXPECT_EQ(shown, c.shown) << c.length;
    }
    ASSERT_EQ(shown.size(), c.count) << c.length;
    if (c.length >= 200) {
      EXPECT_EQ(shown.front(), ".5");
      EXPECT_EQ(shown[1], "1.0");
      EXPECT_EQ(shown[shown.size() - 2], "100.0");
    }
    EXPECT_EQ(shown.back(), "100");
    EXPECT_TRUE(r.out.ends_with("Conversion Complete\r\n")) << c.length;
    EXPECT_TRUE(ReadFile(dir / "out") == ReferenceConvert(in)) << c.length;
  }
}

TEST(ProgressTest, DecimalSeparatorComesFromTheLocale) {
  TempDir locales;
  const std::string build =
      "localedef -i de_DE -f UTF-8 " + (locales / "de_DE.UTF-8") + " >/dev/null 2>&1";
  if (std::system(build.c_str()) != 0 || !std::filesystem::exists(locales.path() / "de_DE.UTF-8")) {
    GTEST_SKIP() << "no German locale can be built here (localedef and the locales data are "
                    "needed)";
  }
  TempDir dir;
  WriteFile(dir / "in", std::string(8, 'x'));
  RunOptions german = In(dir);
  german.env = {"LOCPATH=" + locales.path().string(), "LC_ALL=de_DE.UTF-8"};
  const RunResult r = RunZeb({"in", "out"}, german);
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(Displays(r.out), (std::vector<std::string>{"12,5", "25,0", "37,5", "50,0", "62,5",
                                                       "75,0", "87,5", "100,0", "100"}));
  // Without a locale the separator is a full stop.
  RunOptions plain_options = In(dir);
  plain_options.env = {"LC_ALL=C"};
  const RunResult plain = RunZeb({"in", "out"}, plain_options);
  EXPECT_EQ(Displays(plain.out).front(), "12.5");
}

// Lengths and counts past 4 GiB: the whole input is converted, every display falls in place.
// The output goes through a pipe and is checked as it streams by, so nothing large is stored.
TEST(ConversionTest, InputLargerThanFourGibibytesConvertsWhole) {
  TempDir dir;
  const std::string tail = "last\trecord\r";
  const off_t size = (off_t{5} << 30) + 12345;
  {
    WriteFile(dir / "in", "first\trecord\r");
    const int fd = open((dir / "in").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    ASSERT_EQ(close(fd), 0);
  }
  FifoReader reader(dir / "out");
  const RunResult r = RunZeb({"in", "out"}, In(dir));
  reader.Join();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(reader.received(), static_cast<std::uint64_t>(size) + 2);  // two CRs gained an LF
  EXPECT_TRUE(reader.head().starts_with("first|record\r\n"));
  EXPECT_TRUE(reader.tail().ends_with("last|record\r\n"));
  const std::vector<std::string> shown = Displays(r.out);
  ASSERT_EQ(shown.size(), 201u);
  EXPECT_EQ(shown.front(), ".5");
  EXPECT_EQ(shown[199], "100.0");
  EXPECT_TRUE(r.out.ends_with("Conversion Complete\r\n"));
}

TEST(ConversionTest, SampleShippedWithTheProgramConverts) {
  TempDir dir;
  const std::string sample = std::string(ZEB_SOURCE_DIR) + "/examples/customers.zeb";
  const RunResult r = RunZeb({sample, "customers.txt"}, In(dir));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(ReadFile(dir / "customers.txt") == ReferenceConvert(ReadFile(sample)));
}

}  // namespace
}  // namespace zeb::test
