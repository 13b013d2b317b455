// The program against a hostile start and end: closed standard descriptors, every fatal signal,
// little memory, a terminal that goes away, TERM=dumb, a standard output that fails, odd
// answers from the terminal and signals during its waits. Run as a user runs zeb: redirected,
// and in a pseudo-terminal read back through a terminal emulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEB_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEB_UNDER_ASAN 1
#endif
#endif

namespace zeb::test {
namespace {

const std::string kTitle = "ZEB to PC Data Conversion                    (c) zeb 2026";

// Records over several blocks, so zeb looks for keys while most of the input is unread.
std::string ManyRecords() {
  std::string in;
  for (int i = 0; in.size() < 1500000; ++i) in += "key\t" + std::to_string(i) + "\r";
  return in;
}

// A large input that costs no memory: a record, then a sparse stretch of zeros.
void WriteSparse(const std::string& path, off_t size) {
  WriteFile(path, "a\tb\r");
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// True when `out` is what converting whole bytes at the start of "a\tb\r" and zeros gives.
bool IsSparsePrefix(const std::string& out) {
  const std::string head = "a|b\r\n";
  if (out.compare(0, std::min(out.size(), head.size()), head, 0,
                  std::min(out.size(), head.size())) != 0) {
    return false;
  }
  return out.size() <= head.size() || out.find_first_not_of('\0', head.size()) == std::string::npos;
}

// A bash command line that runs zeb (found in $ZEB) as `command` says.
std::vector<std::string> Bash(const std::string& command) {
  return {"bash", "--norc", "--noprofile", "-c", command};
}

// The row of the screen that is exactly `text`; 0 when none is.
int RowHolding(const Terminal& t, const std::string& text) {
  for (int row = 1; row <= 25; ++row) {
    if (t.Row(row) == text) return row;
  }
  return 0;
}

// Redirected: each closed descriptor is opened on /dev/null, so neither the input nor the
// output takes its number. A closed input is no keyboard; a closed output takes the texts.
TEST(DescriptorTest, ClosedStandardDescriptorsRedirected) {
  struct Case {
    const char* what;
    std::vector<int> closed;
  };
  const Case cases[] = {
      {"standard input", {0}},
      {"standard output", {1}},
      {"standard input and output", {0, 1}},
      {"all three", {0, 1, 2}},
  };
  const std::string in = ManyRecords();
  const std::string expected = ReferenceConvert(in);
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", in);
    WriteFile(dir / "out", "old contents");
    RunOptions options;
    options.dir = dir.path();
    options.closed = c.closed;
    const RunResult r = RunZeb({"in", "out"}, options);
    const bool stdout_closed = std::count(c.closed.begin(), c.closed.end(), 1) > 0;
    EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.out << r.err;
    EXPECT_TRUE(ReadFile(dir / "out") == expected) << c.what;
    EXPECT_EQ(r.out.find("Key Pressed"), std::string::npos) << c.what;
    if (stdout_closed) {
      EXPECT_EQ(r.out, "") << c.what;
    } else {
      EXPECT_TRUE(r.out.ends_with("Conversion Complete\r\n")) << c.what << ": " << r.out;
    }
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(ReadFile(dir / "in"), in) << c.what;
  }
}

// At a terminal, under a shell that closes them: the run completes, the clearing still goes to
// the terminal, and the terminal gets its settings and its cursor back.
TEST(DescriptorTest, ClosedStandardDescriptorsAtATerminal) {
  struct Case {
    const char* what;
    std::string redirections;
    bool text_on_screen;
  };
  const Case cases[] = {
      {"standard input", "<&-", true},
      {"standard output", ">&-", false},
      {"standard input and output", "<&- >&-", false},
      {"all three", "<&- >&- 2>&-", false},
  };
  const std::string in = ManyRecords();
  const std::string expected = ReferenceConvert(in);
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", in);
    Terminal t;
    const termios before = t.Settings();
    t.StartCommand(Bash("\"$ZEB\" in out " + c.redirections), dir.path());
    EXPECT_EQ(t.Wait(), 0) << c.what << "\n" << t.Dump();
    EXPECT_TRUE(ReadFile(dir / "out") == expected) << c.what;
    EXPECT_EQ(t.Row(10) == "    Conversion Complete", c.text_on_screen) << c.what << "\n"
                                                                        << t.Dump();
    if (!c.text_on_screen) {
      EXPECT_EQ(t.Dump(), std::string(25, '\n')) << c.what;
    }
    EXPECT_EQ(t.CursorRow(), 14) << c.what;
    EXPECT_TRUE(t.CursorVisible()) << c.what;
    EXPECT_TRUE(SameSettings(t.Settings(), before)) << c.what;
  }
}

// Every signal that ends a process by default gives the terminal back, and zeb ends by it.
TEST(SignalTest, EveryFatalSignalGivesTheTerminalBack) {
  struct Case {
    int sig;
    bool crash;  // a fault: the files are not closed first, so the output may end anywhere
  };
  const Case cases[] = {
      {SIGUSR1, false}, {SIGALRM, false}, {SIGXCPU, false}, {SIGRTMIN + 1, false},
      {SIGSEGV, true},  {SIGABRT, true},  {SIGBUS, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteSparse(dir / "in", off_t{8} << 30);
    Terminal t;
    const termios before = t.Settings();
    t.Start({"in", "out"}, dir.path());
    ASSERT_TRUE(t.WaitForText("Percent Complete:")) << c.sig << "\n" << t.Dump();
    ASSERT_FALSE(t.CursorVisible()) << c.sig;
    t.Signal(c.sig);
    EXPECT_EQ(t.Wait(), -c.sig) << c.sig;
    EXPECT_TRUE(t.CursorVisible()) << c.sig;
    // On a line of its own, so that the shell's word on the signal is not glued to the display.
    EXPECT_EQ(t.CursorColumn(), 1) << c.sig << "\n" << t.Dump();
    EXPECT_TRUE(SameSettings(t.Settings(), before)) << c.sig;
    if (!c.crash) {
      const std::string out = ReadFile(dir / "out");
      EXPECT_TRUE(IsSparsePrefix(out.substr(0, std::min<std::size_t>(out.size(), 4096)))) << c.sig;
      EXPECT_NE(t.Row(5), "") << c.sig;
    }
  }
}

// A fault on one of the lanes, a stack overflow there included, gives the terminal back as one
// on the main thread does: each thread has a stack of its own for the handler. The lane's next
// read overflows its stack once the display is up and the file "go" is there.
TEST(SignalTest, StackOverflowOnALaneGivesTheTerminalBack) {
  TempDir dir;
  WriteSparse(dir / "in", off_t{8} << 30);
  Terminal t;
  const termios before = t.Settings();
  std::vector<std::string> argv{"env", "ZEB_FAULT_PLANT=" + (dir / "go")};
  for (const std::string& e : FaultEnv("read overflow 1")) argv.push_back(e);
  for (const std::string& a : {ZebOnSharedLibcPath(), std::string("in"), std::string("out")}) {
    argv.push_back(a);
  }
  t.StartCommand(argv, dir.path());
  ASSERT_TRUE(t.WaitForText("Percent Complete:")) << t.Dump();
  WriteFile(dir / "go", "");
  EXPECT_EQ(t.Wait(), -SIGSEGV) << t.Dump();
  EXPECT_TRUE(t.CursorVisible()) << t.Dump();
  EXPECT_EQ(t.CursorColumn(), 1) << t.Dump();
  EXPECT_TRUE(SameSettings(t.Settings(), before));
}

// With the address space limited, zeb converts, or reports the lack of memory with the terminal
// and the old output as they were: it never aborts, and never after deleting the old output.
// The limits are counted from the least at which the system can start zeb on this machine.
TEST(MemoryTest, LowAddressSpaceLimits) {
#ifdef ZEB_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
  TempDir dir;
  const std::string in = ManyRecords();
  const std::string expected = ReferenceConvert(in);
  WriteFile(dir / "in", in);
  constexpr long kStep = 32 * 1024;
  auto run = [&](long limit, const std::vector<std::string>& args) {
    RunOptions options;
    options.dir = dir.path();
    options.address_space_limit = limit;
    return RunZeb(args, options);
  };
  // Below this the loader itself fails (status 127), before any of zeb runs.
  long base = 2 * 1024 * 1024;
  while (run(base, {}).exit_code == 127) {
    base += kStep;
    ASSERT_LT(base, 256L * 1024 * 1024) << "zeb does not start with any limit";
  }
  std::vector<long> limits;
  for (long extra = 0; extra <= 2L * 1024 * 1024; extra += kStep) limits.push_back(base + extra);
  // Up to where the lanes and the old output's close get their threads: every 256 KiB.
  for (long extra = 2L << 20; extra <= 48L << 20; extra += 256L << 10) {
    limits.push_back(base + extra);
  }
  limits.push_back(base + (64L << 20));
  const std::string report = "Too many files in module ZEB      at address 0000:000C";
  // A small old output is closed at once, a large one by a thread of its own.
  const std::string old_outputs[] = {"old contents", std::string(std::size_t{2} << 20, 'o')};
  int converted = 0, refused = 0;
  for (const long limit : limits)
    for (const std::string& old : old_outputs) {
      WriteFile(dir / "out", old);
      const RunResult r = run(limit, {"in", "out"});
      const std::string out = ReadFile(dir / "out");
      const std::string at = "limit " + std::to_string(limit / 1024) + " KiB: ";
      if (r.exit_code == 0) {
        ++converted;
        EXPECT_TRUE(out == expected) << at;
        EXPECT_TRUE(r.out.ends_with("Conversion Complete\r\n")) << at << r.out;
      } else {
        ++refused;
        EXPECT_EQ(r.exit_code, 255) << at << r.out << r.err;
        // On standard output, as every report: through the console once it is set up, else
        // written as it is.
        EXPECT_TRUE(r.out.ends_with(Report(report.substr(0, 14), "0000:000C"))) << at << r.out;
        // Standard error is another file: the line is there too, with no name, since no step on
        // a name or a file is what ran out.
        EXPECT_EQ(r.err, "zeb: " + report + "\n") << at;
        EXPECT_TRUE(out == old) << at;
      }
      EXPECT_EQ(r.signal, 0) << at;
    }
  EXPECT_EQ(ReadFile(dir / "out"), expected) << "with room to spare";
  EXPECT_GT(converted, 0);
  EXPECT_GT(refused, 0);
}

// With few descriptors left to it, zeb converts, or reports that it has too few with the old
// output kept (a large one is closed in the background, on a descriptor of its own): never
// after deleting it.
TEST(DescriptorTest, TooFewDescriptorsKeepTheOldOutput) {
#ifdef ZEB_UNDER_ASAN
  GTEST_SKIP() << "the sanitizers need descriptors of their own: they fail where zeb would not";
#endif
  TempDir dir;
  const std::string in = ManyRecords();
  const std::string expected = ReferenceConvert(in);
  WriteFile(dir / "in", in);
  const std::string old(std::size_t{2} << 20, 'o');
  int converted = 0, refused = 0;
  for (long limit = 3; limit <= 16; ++limit) {
    WriteFile(dir / "out", old);
    RunOptions options;
    options.dir = dir.path();
    options.open_files_limit = limit;
    const RunResult r = RunZeb({"in", "out"}, options);
    if (r.exit_code == 127) continue;  // the loader could not open the C library
    const std::string at = "limit " + std::to_string(limit) + ": ";
    ASSERT_TRUE(std::filesystem::exists(dir / "out")) << at << "the old output is gone\n" << r.out;
    const std::string out = ReadFile(dir / "out");
    if (r.exit_code == 0) {
      ++converted;
      EXPECT_TRUE(out == expected) << at;
    } else {
      ++refused;
      EXPECT_EQ(r.exit_code, 255) << at << r.out;
      EXPECT_NE(r.out.find("Too many files in module ZEB"), std::string::npos) << at << r.out;
      EXPECT_TRUE(out == old) << at << r.out;
    }
  }
  EXPECT_GT(converted, 0);
  EXPECT_GT(refused, 0);
}

// At a terminal, the report of a lack of memory waits for a key like any other, and the
// terminal gets its settings back.
TEST(MemoryTest, LackOfMemoryAtATerminal) {
#ifdef ZEB_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
  TempDir dir;
  WriteFile(dir / "in", "a\tb\r");
  WriteFile(dir / "out", "old contents");
  // The least limit at which zeb starts, found by the shell: the run then lacks memory.
  Terminal t;
  const termios before = t.Settings();
  t.StartCommand(Bash("for kib in $(seq 2048 64 65536); do "
                      "(ulimit -v $kib; exec \"$ZEB\" >/dev/null 2>&1 </dev/null) && break; done; "
                      "ulimit -v $kib; exec \"$ZEB\" in out"),
                 dir.path());
  ASSERT_TRUE(t.WaitUntil([&] {
    return t.Dump().find("Press any key to return to system") != std::string::npos ||
           t.Dump().find("Conversion Complete") != std::string::npos;
  })) << t.Dump();
  if (t.Dump().find("Conversion Complete") != std::string::npos) {
    EXPECT_EQ(t.Wait(), 0);
    EXPECT_EQ(ReadFile(dir / "out"), "a|b\r\n");
  } else {
    EXPECT_NE(RowHolding(t, "Too many files in module ZEB      at address 0000:000C"), 0)
        << t.Dump();
    EXPECT_TRUE(t.CursorVisible());
    t.Type("x");
    EXPECT_EQ(t.Wait(), 255);
    EXPECT_EQ(ReadFile(dir / "out"), "old contents");
  }
  EXPECT_TRUE(t.CursorVisible());
  EXPECT_TRUE(SameSettings(t.Settings(), before));
}

// Reads a FIFO as a slow consumer would: a first part, then nothing until let go, then the
// rest, counting the bytes. While it waits, zeb's writes to the FIFO block.
class GatedFifoReader {
 public:
  explicit GatedFifoReader(const std::string& path) {
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    // Opened here, before zeb can come: zeb opens a FIFO without waiting for a reader, and
    // refuses one that has none.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open FIFO");
    thread_ = std::thread([this, fd] {
      // Until the writer has come, a read finds the end at once: wait for its first bytes.
      pollfd ready{fd, POLLIN, 0};
      while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
      }
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      char buffer[65536];
      for (;;) {
        if (received_ > 0) {
          while (!open_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received_ += static_cast<std::uint64_t>(n);
      }
      close(fd);
    });
  }
  ~GatedFifoReader() {
    open_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void LetGo() { open_ = true; }
  std::uint64_t Join() {
    LetGo();
    thread_.join();
    return received_;
  }

 private:
  std::atomic<bool> open_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

// The terminal closed during a run (the window shut, the line dropped): with the hangup ignored
// (nohup), the screen goes dark, the conversion goes on to the end and the exit status says so;
// a hangup that is not ignored still ends zeb by SIGHUP.
TEST(HangupTest, LostTerminalDoesNotFailTheRun) {
  struct Case {
    const char* what;
    bool ignore_hangup;
    bool under_nohup;  // nohup(1) itself: texts to nohup.out, no keyboard
    int status;
  };
  const Case cases[] = {
      {"zeb at the terminal, hangup ignored", true, false, 0},
      {"under nohup", true, true, 0},
      {"hangup not ignored", false, false, -SIGHUP},
  };
  const off_t size = off_t{64} << 20;
  for (const Case& c : cases) {
    TempDir dir;
    WriteSparse(dir / "in", size);
    GatedFifoReader reader(dir / "out");
    Terminal t;
    if (c.ignore_hangup) t.IgnoreInChild(SIGHUP);
    if (c.under_nohup) {
      t.StartCommand({"nohup", ZebPath(), "in", "out"}, dir.path());
      ASSERT_TRUE(t.WaitUntil([&] { return t.Received().find("\x1b[2J") != std::string::npos; }))
          << c.what << "\n"
          << t.Dump();
    } else {
      t.Start({"in", "out"}, dir.path());
      ASSERT_TRUE(t.WaitForText("ZEB to PC")) << c.what << "\n" << t.Dump();
    }
    t.HangUp();
    reader.LetGo();
    EXPECT_EQ(t.Wait(), c.status) << c.what;
    const std::uint64_t received = reader.Join();
    if (c.status == 0) {
      EXPECT_EQ(received, static_cast<std::uint64_t>(size) + 1) << c.what;
    } else {
      EXPECT_LT(received, static_cast<std::uint64_t>(size)) << c.what;
    }
    if (c.under_nohup) {
      const std::string text = ReadFile(dir / "nohup.out");
      EXPECT_TRUE(text.ends_with("Conversion Complete\r\n")) << text;
      EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
  }
}

// TERM=dumb: not one escape sequence. The texts come as plain lines below what was on the
// screen, the cursor is never hidden, and keys still work.
TEST(DumbTerminalTest, PlainLinesAndNoEscapeSequence) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> rows;  // from row 2 on
    int status;
  };
  const Case cases[] = {
      {"conversion",
       {"in", "out"},
       {kTitle, "", "IN            OUT", "Percent Complete:  100.0", "Percent Complete:  100",
        "Conversion Complete"},
       0},
      {"usage",
       {},
       {"This utility will convert just about any ZEB formatted data (such as DEDuzo).",
        "ZEB will replace TABs with a vertical pipe and correct the"},
       0},
      {"report and prompt",
       {"in", "nofolder/out"},
       {"", "Path not found in module ZEB      at address 0302:0002", "",
        "Press any key to return to system"},
       255},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", "x");
    Terminal t;
    t.Show("$ zeb\r\n");
    const termios before = t.Settings();
    t.Start(c.args, dir.path(), {"TERM=dumb"});
    if (c.status == 255) {
      ASSERT_TRUE(t.WaitForText("Press any key to return to system")) << c.what << "\n" << t.Dump();
      t.Type("k");
    }
    EXPECT_EQ(t.Wait(), c.status) << c.what << "\n" << t.Dump();
    EXPECT_EQ(t.Received().find('\x1b'), std::string::npos) << c.what;
    EXPECT_EQ(t.Row(1), "$ zeb") << c.what;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(t.Row(static_cast<int>(i) + 2), c.rows[i]) << c.what << "\n" << t.Dump();
    }
    EXPECT_TRUE(t.CursorVisible()) << c.what;
    EXPECT_TRUE(SameSettings(t.Settings(), before)) << c.what;
  }
}

// The cursor shows while "Press any key to return to system" waits, and the key typed once the
// prompt is there ends the wait, however soon it comes.
TEST(PromptTest, CursorShowsAndTheFirstKeyAfterThePromptCounts) {
  for (int i = 0; i < 5; ++i) {
    TempDir dir;
    WriteFile(dir / "in", "a\tb\r");
    Terminal t;
    t.Start({"in", "nofolder/out"}, dir.path());
    ASSERT_TRUE(t.WaitForText("Press any key to return to system")) << t.Dump();
    EXPECT_TRUE(t.CursorVisible()) << t.Dump();
    EXPECT_EQ(t.CursorColumn(), 34);
    t.Type("x");
    EXPECT_EQ(t.Wait(std::chrono::seconds(20)), 255);
    EXPECT_TRUE(t.CursorVisible());
  }
}

// Answers to the cursor query that no terminal gives: numbers past any screen are cut to its
// edge, a zero is no answer; either way the run goes on (under UBSan: without overflow).
TEST(CursorReportTest, OddAnswersToTheCursorQuery) {
  struct Case {
    std::string answer;
    int first_row;  // where the usage's first line lands
  };
  const Case cases[] = {
      {"\x1b[99999999999;1R", 15},  // the last row: the rows above scroll
      {"\x1b[1;99999999999R", 2},   // past the last column: the text starts a row lower
      {"\x1b[0;0R", 15},            // no position: the last row is assumed
      {"\x1b[2147483648;2147483648R", 15},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Terminal t;
    t.AnswerWith(c.answer);
    t.Start({}, dir.path());
    EXPECT_EQ(t.Wait(), 0) << t.Dump();
    EXPECT_EQ(t.Row(c.first_row),
              "This utility will convert just about any ZEB formatted data (such as DEDuzo).")
        << c.answer.substr(1) << "\n"
        << t.Dump();
    EXPECT_TRUE(t.CursorVisible());
  }
}

// A standard output that fails (a reader that stopped, a full device) while the terminal works:
// the display ends there and the conversion does not. The output is whole, the run ends with
// status 0, and the terminal gets its settings and its cursor back.
TEST(StandardOutputTest, FailingStandardOutputEndsOnlyTheDisplay) {
  struct Case {
    const char* what;
    std::string command;
  };
  const Case cases[] = {
      {"a pipe whose reader ends",
       "\"$ZEB\" in out | head -c 20 >/dev/null; exit ${PIPESTATUS[0]}"},
      {"the same with SIGPIPE ignored",
       "trap '' PIPE; \"$ZEB\" in out | head -c 20 >/dev/null; exit ${PIPESTATUS[0]}"},
      {"a full device", "\"$ZEB\" in out >/dev/full"},
      {"a descriptor open for reading only", "\"$ZEB\" in out 1</dev/null"},
  };
  std::string in;
  while (in.size() < (std::size_t{4} << 20)) in += "a\tb\r";
  const std::string expected = ReferenceConvert(in);
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", in);
    Terminal t;
    const termios before = t.Settings();
    t.StartCommand(Bash(c.command), dir.path());
    EXPECT_EQ(t.Wait(), 0) << c.what << "\n" << t.Dump();
    EXPECT_TRUE(ReadFile(dir / "out") == expected) << c.what;
    EXPECT_TRUE(t.CursorVisible()) << c.what;
    EXPECT_TRUE(SameSettings(t.Settings(), before)) << c.what;
    EXPECT_EQ(t.Dump().find(" in module ZEB "), std::string::npos) << c.what << "\n" << t.Dump();
  }
}

// SIGTSTP from outside while zeb waits (for a key after a report, for the terminal's answer to
// the cursor query) stops it at once with the terminal given back; continued, it goes on.
TEST(StopTest, StopDuringTheWaits) {
  struct Case {
    const char* what;
    bool during_query;
  };
  const Case cases[] = {
      {"the key wait after a report", false},
      {"the wait for the cursor report", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", "a\tb\r");
    Terminal t;
    const termios before = t.Settings();
    if (c.during_query) t.HoldAnswers();
    t.StartCommand(Bash("set -m; \"$ZEB\" in nofolder/out; while [ ! -e go ]; do sleep 0.02; "
                        "done; fg %1 >/dev/null; exit $?"),
                   dir.path());
    if (c.during_query) {
      ASSERT_TRUE(t.WaitUntil([&] { return t.Questions() > 0; })) << c.what;
    } else {
      ASSERT_TRUE(t.WaitForText("Press any key to return to system")) << c.what << t.Dump();
    }
    const pid_t zeb = t.ChildPid();
    ASSERT_GT(zeb, 0) << c.what;
    ASSERT_EQ(kill(zeb, SIGTSTP), 0);
    ASSERT_TRUE(t.WaitStopped(zeb)) << c.what << "\n" << t.Dump();
    EXPECT_TRUE(t.WaitUntil([&] { return t.CursorVisible(); })) << c.what;
    EXPECT_TRUE(SameSettings(t.Settings(), before)) << c.what;
    // Stopped in the wait itself: nothing after it was done yet.
    if (c.during_query) {
      EXPECT_EQ(t.Dump().find("Path not found"), std::string::npos) << c.what;
    }
    WriteFile(dir / "go", "");
    // Continued: raw mode again before a key is typed, else its flush would drop the key.
    ASSERT_TRUE(t.WaitUntil([&] { return !SameSettings(t.Settings(), before); })) << c.what;
    if (c.during_query) {
      // Continued, zeb asks again; both answers come at once.
      ASSERT_TRUE(t.WaitUntil([&] { return t.Questions() > 1; })) << c.what;
      t.ReleaseAnswers();
    }
    ASSERT_TRUE(t.WaitForText("Press any key to return to system")) << c.what << t.Dump();
    t.Type("x");
    EXPECT_EQ(t.Wait(), 255) << c.what << "\n" << t.Dump();
    EXPECT_TRUE(SameSettings(t.Settings(), before)) << c.what;
    EXPECT_TRUE(t.CursorVisible()) << c.what;
  }
}

}  // namespace
}  // namespace zeb::test
