// The built program in a pseudo-terminal, read back through a terminal emulator: the screen,
// the cursor and the terminal's settings as a user finds them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/terminal.h"

namespace zeb::test {
namespace {

const std::string kTitle = "ZEB to PC Data Conversion                    (c) zeb 2026";

// A large input that costs no memory: some records, then a sparse stretch of zeros.
void WriteLargeInput(const std::string& path, std::string_view head, off_t size) {
  WriteFile(path, head);
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// True when the large input still has its size and its first bytes.
bool LargeInputUnchanged(const std::string& path, std::string_view head, off_t size) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || st.st_size != size) return false;
  std::string start(head.size(), '\0');
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const ssize_t n = pread(fd, start.data(), start.size(), 0);
  close(fd);
  return n == static_cast<ssize_t>(head.size()) && start == head;
}

// True when `out` is what converting some whole bytes at the start of `in` gives.
bool IsWholeBytePrefix(const std::string& out, const std::string& full_conversion) {
  if (out.size() > full_conversion.size()) return false;
  if (full_conversion.compare(0, out.size(), out) != 0) return false;
  return out.empty() || out.back() != '\r';
}

TEST(TerminalTest, UsageStartsAtTheCursorAndLeavesTheTerminalAsItWas) {
  TempDir dir;
  Terminal t;
  t.Show("$ zeb\r\n");
  const termios before = t.Settings();
  t.Start({}, dir.path());
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_EQ(t.Row(1), "$ zeb");
  EXPECT_EQ(t.Row(2),
            "This utility will convert just about any ZEB formatted data (such as DEDuzo).");
  EXPECT_EQ(t.Row(6), "Usage:  ZEB  File1  OutFile");
  EXPECT_EQ(t.CursorRow(), 11);
  EXPECT_EQ(t.CursorColumn(), 1);
  EXPECT_TRUE(t.CursorVisible());
  EXPECT_TRUE(SameSettings(t.Settings(), before));
}

TEST(TerminalTest, UsageFromTheLastRowScrollsTheRowsAbove) {
  TempDir dir;
  Terminal t;
  for (int i = 1; i <= 24; ++i) t.Show("old " + std::to_string(i) + "\r\n");
  t.Start({}, dir.path());
  EXPECT_EQ(t.Wait(), 0);
  // Nine lines from row 24 scroll the rows above ten times in all.
  EXPECT_EQ(t.Row(14), "old 24");
  EXPECT_EQ(t.Row(15),
            "This utility will convert just about any ZEB formatted data (such as DEDuzo).");
  EXPECT_EQ(t.Row(19), "Usage:  ZEB  File1  OutFile");
  EXPECT_EQ(t.Row(24), "");
  EXPECT_EQ(t.CursorRow(), 24);
}

TEST(TerminalTest, TitleScreenWithShortAndLongNames) {
  struct Case {
    std::string input;
    std::string row3;
  };
  const Case cases[] = {
      {"in.txt", "IN.TXT        OUT.TXT"},
      {"thirteen_char", "THIRTEEN_CHAR OUT.TXT"},
      {"fourteen_chars", "FOURTEEN_CHARS              OUT.TXT"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / c.input, "a\tb\r");
    Terminal t;
    t.Start({c.input, "out.txt"}, dir.path());
    EXPECT_EQ(t.Wait(), 0);
    EXPECT_EQ(t.Row(1), kTitle);
    EXPECT_EQ(t.Row(2), "");
    EXPECT_EQ(t.Row(3), c.row3) << t.Dump();
    EXPECT_EQ(ReadFile(dir / c.input), "a\tb\r");
  }
}

TEST(TerminalTest, CompletionScreen) {
  struct Case {
    const char* what;
    std::size_t length;
    std::string row5;
  };
  const Case cases[] = {
      {"empty input", 0, "    Percent Complete:  100"},
      {"one byte", 1, "    Percent Complete:  100.0"},
      {"larger input", 3000017, "    Percent Complete:  100.0"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string in(c.length, 'r');
    for (std::size_t i = 0; i < in.size(); i += 11) in[i] = '\r';
    WriteFile(dir / "in", in);
    Terminal t;
    t.Show("$ zeb in out\r\n");
    const termios before = t.Settings();
    t.Start({"in", "out"}, dir.path());
    EXPECT_EQ(t.Wait(), 0) << c.what;
    EXPECT_EQ(t.Row(1), kTitle) << c.what;
    EXPECT_EQ(t.Row(3), "IN            OUT") << c.what;
    EXPECT_EQ(t.Row(5), c.row5) << c.what;
    EXPECT_EQ(t.Row(10), "    Conversion Complete") << c.what;
    EXPECT_EQ(t.CursorRow(), 14) << c.what;
    EXPECT_EQ(t.CursorColumn(), 1) << c.what;
    EXPECT_TRUE(t.CursorVisible()) << c.what;
    EXPECT_TRUE(SameSettings(t.Settings(), before)) << c.what;
    EXPECT_TRUE(ReadFile(dir / "out") == ReferenceConvert(in)) << c.what;
    EXPECT_TRUE(ReadFile(dir / "in") == in) << c.what;
  }
}

TEST(TerminalTest, AnyKeyStopsTheRun) {
  struct Case {
    const char* what;
    std::string key;
  };
  const Case cases[] = {
      {"a letter", "q"},
      {"Ctrl-C", "\x03"},
      {"an arrow key", "\x1b[A"},
      {"a function key", "\x1bOP"},
  };
  std::string head;
  for (int i = 0; i < 20000; ++i) head += "field\tvalue " + std::to_string(i) + "\r";
  const std::string full_head = ReferenceConvert(head);
  for (const Case& c : cases) {
    TempDir dir;
    WriteLargeInput(dir / "in", head, off_t{8} << 30);
    Terminal t;
    const termios before = t.Settings();
    t.Start({"in", "out"}, dir.path());
    // Typed once a percentage is shown, so row 5 must end as the last one reached.
    ASSERT_TRUE(t.WaitForText("Percent Complete:  ")) << c.what << "\n" << t.Dump();
    t.Type(c.key);
    EXPECT_EQ(t.Wait(), 0) << c.what;
    EXPECT_EQ(t.Row(15), "Key Pressed...Terminating . . .") << c.what << "\n" << t.Dump();
    EXPECT_EQ(t.Row(16), "") << c.what;
    EXPECT_EQ(t.Row(10), "") << c.what;  // no completion
    EXPECT_EQ(t.CursorRow(), 17) << c.what;
    EXPECT_EQ(t.PendingInput(), 0) << c.what;
    EXPECT_TRUE(SameSettings(t.Settings(), before)) << c.what;
    // The output is the conversion of whole bytes at the start of the input.
    const std::string out = ReadFile(dir / "out");
    const std::size_t head_out = std::min(out.size(), full_head.size());
    EXPECT_TRUE(IsWholeBytePrefix(out.substr(0, head_out), full_head)) << c.what;
    EXPECT_EQ(out.find_first_not_of('\0', head_out), std::string::npos) << c.what;
    EXPECT_LT(out.size(), std::size_t{8} << 30) << c.what;
    EXPECT_TRUE(LargeInputUnchanged(dir / "in", head, off_t{8} << 30)) << c.what;
    // Row 5 shows the last display before the stop: the highest half per cent that the bytes
    // converted (the output less its added LFs) reached.
    const std::string label = "    Percent Complete:  ";
    ASSERT_TRUE(t.Row(5).starts_with(label)) << c.what << "\n" << t.Dump();
    const double shown = std::stod(t.Row(5).substr(label.size()));
    const auto converted = static_cast<double>(
        out.size() - static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')));
    const double reached = converted * 100.0 / static_cast<double>(off_t{8} << 30);
    EXPECT_LE(shown, reached + 1e-3) << c.what;
    EXPECT_GT(shown + 0.5, reached) << c.what;
  }
}

// A key typed while the screen waits for room (its output stopped, as Ctrl-S does) stops the run
// all the same: with "Key Pressed" when the screen takes it in time, else without it.
TEST(TerminalTest, KeyWhileTheScreenWaitsStopsTheRun) {
  struct Case {
    const char* what;
    bool output_started_again;
  };
  const Case cases[] = {
      {"the output started again after the key", true},
      {"the output never started again", false},
  };
  const std::string head = "field\tvalue\r";
  const off_t size = off_t{8} << 30;
  for (const Case& c : cases) {
    TempDir dir;
    WriteLargeInput(dir / "in", head, size);
    Terminal t;
    const termios before = t.Settings();
    t.Start({"in", "out"}, dir.path());
    ASSERT_TRUE(t.WaitForText("Percent Complete:  ")) << c.what << "\n" << t.Dump();
    t.StopOutput();
    // The next display waits for room meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t.Type("q");
    if (c.output_started_again) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      t.StartOutput();
    }
    int status = -1;
    try {
      status = t.Wait(std::chrono::seconds(20));
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
    }
    t.StartOutput();
    EXPECT_EQ(status, 0) << c.what;
    if (c.output_started_again) {
      EXPECT_EQ(t.Row(15), "Key Pressed...Terminating . . .") << c.what << "\n" << t.Dump();
      EXPECT_EQ(t.Row(10), "") << c.what;  // no completion
    }
    EXPECT_EQ(t.PendingInput(), 0) << c.what;
    EXPECT_TRUE(SameSettings(t.Settings(), before)) << c.what;
    const std::string out = ReadFile(dir / "out");
    const std::string full_head = ReferenceConvert(head);
    EXPECT_TRUE(IsWholeBytePrefix(out.substr(0, std::min(out.size(), full_head.size())), full_head))
        << c.what;
    EXPECT_LT(out.size(), static_cast<std::size_t>(size)) << c.what;
  }
}

TEST(TerminalTest, SignalsFromOutsideRestoreTheTerminal) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    TempDir dir;
    WriteLargeInput(dir / "in", "a\tb\r", off_t{8} << 30);
    Terminal t;
    const termios before = t.Settings();
    t.Start({"in", "out"}, dir.path());
    ASSERT_TRUE(t.WaitForText("ZEB to PC")) << t.Dump();
    t.Signal(sig);
    EXPECT_EQ(t.Wait(), -sig);
    EXPECT_TRUE(t.CursorVisible()) << sig;
    EXPECT_TRUE(SameSettings(t.Settings(), before)) << sig;
    const std::string out = ReadFile(dir / "out");
    EXPECT_TRUE(IsWholeBytePrefix(out.substr(0, std::min<std::size_t>(out.size(), 5)), "a|b\r\n"));
    EXPECT_TRUE(LargeInputUnchanged(dir / "in", "a\tb\r", off_t{8} << 30)) << sig;
  }
}

// Stopped from outside under a shell with job control, zeb gives the shell its terminal back;
// brought back with fg, it runs on and a key still stops it.
TEST(TerminalTest, StopAndContinueUnderAShell) {
  TempDir dir;
  WriteLargeInput(dir / "in", "a\tb\r", off_t{16} << 30);
  Terminal t;
  const termios before = t.Settings();
  t.StartCommand({"bash", "--norc", "--noprofile", "-c",
                  "set -m; \"$ZEB\" in out; while [ ! -e go ]; do sleep 0.02; done; "
                  "fg %1 >/dev/null; exit $?"},
                 dir.path());
  ASSERT_TRUE(t.WaitForText("ZEB to PC")) << t.Dump();
  const pid_t zeb = t.ChildPid();
  ASSERT_GT(zeb, 0);
  ASSERT_EQ(kill(zeb, SIGTSTP), 0);
  ASSERT_TRUE(t.WaitStopped(zeb)) << t.Dump();
  // What zeb wrote before it stopped may still be on its way to the screen.
  EXPECT_TRUE(t.WaitUntil([&] { return t.CursorVisible(); })) << t.Dump();
  EXPECT_TRUE(SameSettings(t.Settings(), before));
  WriteFile(dir / "go", "");
  ASSERT_TRUE(t.WaitUntil([&] { return !t.CursorVisible(); })) << t.Dump();
  t.Type("q");
  EXPECT_EQ(t.Wait(), 0) << t.Dump();
  EXPECT_NE(t.Dump().find("Key Pressed...Terminating . . ."), std::string::npos) << t.Dump();
  EXPECT_TRUE(SameSettings(t.Settings(), before));
  EXPECT_TRUE(t.CursorVisible());
}

// Stopped by a signal no program can catch (kill -STOP) while the shell puts the terminal back in
// its normal mode and shows the cursor, then continued: zeb sets the terminal as it needs it
// again and hides the cursor, so a key neither echoes nor waits for Enter, and the settings the
// shell had are the ones zeb gives back at the end.
TEST(TerminalTest, ContinuedAfterAStopItCouldNotSee) {
  TempDir dir;
  WriteLargeInput(dir / "in", "a\tb\r", off_t{16} << 30);
  Terminal t;
  const termios before = t.Settings();
  t.Start({"in", "out"}, dir.path());
  ASSERT_TRUE(t.WaitForText("Percent Complete:")) << t.Dump();
  ASSERT_FALSE(t.CursorVisible());
  t.Signal(SIGSTOP);
  ASSERT_TRUE(t.WaitStopped(t.Pid())) << t.Dump();
  t.SetSettings(before);
  t.Show("\x1b[?25h");
  t.Signal(SIGCONT);
  ASSERT_TRUE(t.WaitUntil([&] { return !SameSettings(t.Settings(), before); })) << t.Dump();
  EXPECT_TRUE(t.WaitUntil([&] { return !t.CursorVisible(); })) << t.Dump();
  t.Type("q");
  EXPECT_EQ(t.Wait(), 0) << t.Dump();
  EXPECT_EQ(t.Row(15), "Key Pressed...Terminating . . .") << t.Dump();
  EXPECT_EQ(t.Dump().find("Key Pressed...Terminating . . .q"), std::string::npos) << t.Dump();
  EXPECT_TRUE(SameSettings(t.Settings(), before));
  EXPECT_TRUE(t.CursorVisible());
}

// Stopped while it is the shell's foreground job, by kill -STOP or by a SIGTSTP it serves: the
// shell takes the terminal back, and zeb is a job in the background from then on. Ended there, as
// the shell's "kill %1" does (SIGTERM or SIGHUP, then SIGCONT to a stopped job), zeb ends by the
// signal at once and leaves the terminal to the shell: it does not stop again to set a terminal
// that is no longer its own, and gives back its settings only when no one changed them since.
TEST(TerminalTest, EndedWhileAStoppedJobInTheBackground) {
  struct Case {
    int stop;
    const char* kill;
    const char* shell_says;
  };
  const Case cases[] = {
      {SIGSTOP, "kill %1", "Terminated"},
      {SIGTSTP, "kill %1", "Terminated"},
      {SIGTSTP, "kill -HUP %1", "Hangup"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteLargeInput(dir / "in", "a\tb\r", off_t{16} << 30);
    Terminal t;
    const termios before = t.Settings();
    t.StartCommand(
        {"bash", "--norc", "--noprofile", "-c",
         std::string("set -m; \"$ZEB\" in out; ") + c.kill + "; while :; do sleep 0.1; done"},
        dir.path());
    ASSERT_TRUE(t.WaitForText("Percent Complete:")) << t.Dump();
    const pid_t zeb = t.ChildPid();
    ASSERT_GT(zeb, 0);
    // The shell's wait returns at the stop, and it ends zeb at once: the stop itself may be too
    // short to see.
    ASSERT_EQ(kill(zeb, c.stop), 0);
    const std::string stat = "/proc/" + std::to_string(zeb) + "/stat";
    const auto ended = [&] {
      std::ifstream in(stat);
      if (!in) return true;
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const std::size_t after_name = text.rfind(") ");
      return after_name != std::string::npos && text.compare(after_name + 2, 1, "Z") == 0;
    };
    EXPECT_TRUE(t.WaitUntil(ended, std::chrono::seconds(10))) << c.kill << "\n" << t.Dump();
    // Ended by the signal, as the shell says, wherever its cursor was: zeb placed it nowhere.
    const auto said = [&] {
      std::string text = t.Dump();
      std::erase(text, '\n');
      return text.find(c.shell_says) != std::string::npos;
    };
    EXPECT_TRUE(t.WaitUntil(said, std::chrono::seconds(5))) << c.kill << t.Dump();
    // The shell here sets nothing of its own: after kill -STOP the terminal still has zeb's
    // settings when it ends, and zeb gives back the ones it found; after SIGTSTP it gave them
    // back at the stop.
    EXPECT_TRUE(SameSettings(t.Settings(), before)) << c.kill;
    // Nothing more went to the shell's screen after the stop: the cursor was shown once, at a
    // stop zeb saw coming, and not placed or shown again at the end.
    std::size_t shown = 0;
    for (std::size_t at = 0; (at = t.Received().find("\x1b[?25h", at)) != std::string::npos; ++at) {
      ++shown;
    }
    EXPECT_EQ(shown, c.stop == SIGTSTP ? 1u : 0u) << c.kill;
    kill(zeb, SIGKILL);
    t.Signal(SIGTERM);
    t.Wait();
  }
}

// A hangup that the caller ignored (nohup) stays ignored.
TEST(TerminalTest, IgnoredHangupStaysIgnored) {
  TempDir dir;
  WriteLargeInput(dir / "in", "a\tb\r", off_t{8} << 30);
  Terminal t;
  t.IgnoreInChild(SIGHUP);
  t.Start({"in", "out"}, dir.path());
  ASSERT_TRUE(t.WaitForText("ZEB to PC")) << t.Dump();
  t.Signal(SIGHUP);
  t.Type("q");
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_EQ(t.Row(15), "Key Pressed...Terminating . . .") << t.Dump();
}

TEST(TerminalTest, ErrorReportWaitsForAKeyAtATerminal) {
  TempDir dir;
  WriteFile(dir / "in", "a\tb\r");
  Terminal t;
  const termios before = t.Settings();
  t.Start({"in", "nofolder/out"}, dir.path());
  ASSERT_TRUE(t.WaitForText("Press any key to return to system")) << t.Dump();
  EXPECT_EQ(t.Row(2), "Path not found in module ZEB      at address 0302:0002") << t.Dump();
  // Standard error is the terminal too: the line is there once.
  EXPECT_EQ(t.Received().find("Path not found"), t.Received().rfind("Path not found"));
  t.Type("x");
  EXPECT_EQ(t.Wait(), 255);
  EXPECT_EQ(t.CursorRow(), 5);
  EXPECT_EQ(t.CursorColumn(), 1);
  EXPECT_EQ(t.PendingInput(), 0);
  EXPECT_TRUE(SameSettings(t.Settings(), before));
}

// The screen as standard output, standard error a file: a report and a missing input are on
// standard error as one line, after "zeb: " and the name as typed, and the screen is exactly what
// it is when standard error is the terminal too, where the line is not written a second time.
TEST(TerminalTest, StandardErrorLineWithTheScreenAsStandardOutput) {
  struct Case {
    const char* what;
    std::string names;
    bool report;  // a report waits for a key
    std::string line;
  };
  const Case cases[] = {
      {"report", "in Nowhere/Out.txt", true,
       "zeb: Nowhere/Out.txt: Path not found in module ZEB      at address 0302:0002\n"},
      {"missing input", "Nope.zeb out", false, "zeb: Nope.zeb: NOPE.ZEB does not exist.\n"},
  };
  for (const Case& c : cases) {
    std::string screens[2];
    for (const bool to_file : {true, false}) {
      TempDir dir;
      WriteFile(dir / "in", "a\tb\r");
      Terminal t;
      t.StartCommand({"bash", "--norc", "--noprofile", "-c",
                      "\"$ZEB\" " + c.names + (to_file ? " 2>err" : "")},
                     dir.path());
      if (c.report) {
        ASSERT_TRUE(t.WaitForText("Press any key to return to system")) << c.what << t.Dump();
        t.Type("x");
      }
      EXPECT_EQ(t.Wait(), c.report ? 255 : 0) << c.what << t.Dump();
      EXPECT_EQ(t.Received().find("zeb: "), std::string::npos) << c.what << t.Dump();
      if (to_file) {
        EXPECT_EQ(ReadFile(dir / "err"), c.line) << c.what;
      }
      screens[to_file ? 0 : 1] = t.Dump();
    }
    EXPECT_EQ(screens[0], screens[1]) << c.what;
  }
}

TEST(TerminalTest, InputCutShortWhileConvertingIsReported) {
  TempDir dir;
  std::string head;
  for (int i = 0; i < 50000; ++i) head += "a\t" + std::to_string(i) + "\r";
  WriteLargeInput(dir / "in", head, off_t{8} << 30);
  Terminal t;
  t.Start({"in", "out"}, dir.path());
  // Cut once the first display is shown, so that the head is read and converted by then: a read
  // that met the truncation halfway could see zeros where the head was.
  ASSERT_TRUE(t.WaitForText("Percent Complete")) << t.Dump();
  ASSERT_EQ(truncate((dir / "in").c_str(), 1000), 0);
  ASSERT_TRUE(t.WaitForText("Press any key")) << t.Dump();
  EXPECT_NE(t.Dump().find("Path/File access error in module ZEB      at address 0401:003D"),
            std::string::npos)
      << t.Dump();
  EXPECT_EQ(t.Dump().find("Conversion Complete"), std::string::npos);
  t.Type(" ");
  EXPECT_EQ(t.Wait(), 255);
  const std::string out = ReadFile(dir / "out");
  const std::string full_head = ReferenceConvert(head);
  const std::size_t head_out = std::min(out.size(), full_head.size());
  EXPECT_TRUE(IsWholeBytePrefix(out.substr(0, head_out), full_head));
  EXPECT_EQ(out.find_first_not_of('\0', head_out), std::string::npos);
}

// Bytes appended during the run are not converted: the run converts the length it started with.
TEST(TerminalTest, InputGrowingWhileConvertingConvertsTheLengthItStartedWith) {
  TempDir dir;
  const off_t size = off_t{1} << 30;
  WriteLargeInput(dir / "in", "x\ty\r", size);
  FifoReader reader(dir / "out");
  Terminal t;
  t.Start({"in", "out"}, dir.path());
  ASSERT_TRUE(t.WaitForText("ZEB to PC")) << t.Dump();
  {
    const int fd = open((dir / "in").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "more\r", 5), 5);
    ASSERT_EQ(close(fd), 0);
  }
  EXPECT_EQ(t.Wait(), 0) << t.Dump();
  reader.Join();
  EXPECT_EQ(reader.received(), static_cast<std::uint64_t>(size) + 1);
  EXPECT_EQ(t.Row(10), "    Conversion Complete");
}

TEST(TerminalTest, ResizedDuringTheRunCompletes) {
  TempDir dir;
  WriteLargeInput(dir / "in", "a\tb\r", off_t{2} << 30);
  Terminal t;
  t.Start({"in", "/dev/null"}, dir.path());
  ASSERT_TRUE(t.WaitForText("ZEB to PC")) << t.Dump();
  t.Resize(20, 50);
  EXPECT_EQ(t.Wait(), 0) << t.Dump();
  EXPECT_EQ(t.Row(10), "    Conversion Complete") << t.Dump();
  EXPECT_EQ(t.Row(5), "    Percent Complete:  100.0") << t.Dump();
  EXPECT_EQ(t.CursorRow(), 14);
}

// Standard output redirected at a terminal: the text goes to the file, the clearing and the
// cursor to the terminal, which gets its settings and its cursor back.
TEST(TerminalTest, RedirectedOutputAtATerminal) {
  TempDir dir;
  WriteFile(dir / "in", "a\tb\r");
  Terminal t;
  t.Show("earlier output");
  const termios before = t.Settings();
  t.Start({"in", "out"}, dir.path(), {}, dir / "stdout.txt");
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_EQ(t.Dump(), std::string(25, '\n'));  // cleared, and no text shown
  EXPECT_EQ(t.CursorRow(), 14);
  EXPECT_EQ(t.CursorColumn(), 1);
  EXPECT_TRUE(t.CursorVisible());
  EXPECT_TRUE(SameSettings(t.Settings(), before));
  const std::string text = ReadFile(dir / "stdout.txt");
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_TRUE(text.ends_with("Percent Complete:  100\r\nConversion Complete\r\n")) << text;
  EXPECT_EQ(ReadFile(dir / "out"), "a|b\r\n");
}

// A terminal that answers the cursor query only after zeb stopped waiting: the answer is not
// taken for a key.
TEST(TerminalTest, LateCursorReportIsNoKey) {
  TempDir dir;
  WriteLargeInput(dir / "in", "a\tb\r", off_t{2} << 30);
  Terminal t;
  t.HoldAnswers();
  t.Start({"in", "/dev/null"}, dir.path());
  ASSERT_TRUE(t.WaitForText("ZEB to PC")) << t.Dump();
  t.ReleaseAnswers();
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_EQ(t.Row(15), "") << t.Dump();
  EXPECT_EQ(t.Row(10), "    Conversion Complete") << t.Dump();
}

// The terminal's answer to the cursor query in two pieces with a pause between them, short or as
// long as a slow link's: read whole while zeb waits for it (the usage starts where the cursor
// was), and dropped whole when it comes late (the run completes, no piece of it taken for a key).
// Once its "ESC [" has come the rest is waited for; a bare ESC is waited for only briefly.
TEST(TerminalTest, CursorReportInTwoPieces) {
  for (const auto gap : {std::chrono::milliseconds(80), std::chrono::milliseconds(700)}) {
    TempDir dir;
    Terminal t;
    t.Show("one\r\ntwo\r\nthree\r\n");
    t.HoldAnswers();
    t.Start({}, dir.path());
    ASSERT_TRUE(t.WaitUntil([&] { return t.Questions() > 0; }));
    t.ReleaseAnswers(3, gap);
    EXPECT_EQ(t.Wait(), 0);
    EXPECT_EQ(t.Row(4),
              "This utility will convert just about any ZEB formatted data (such as DEDuzo).")
        << gap.count() << "\n"
        << t.Dump();
  }
  // Late: zeb waits with the keyboard watched for room in an output FIFO that is read only
  // once the answer is all there, however slow the machine.
  struct Late {
    std::size_t first;
    std::chrono::milliseconds gap;
  };
  const Late cases[] = {{1, std::chrono::milliseconds(100)},
                        {2, std::chrono::milliseconds(100)},
                        {4, std::chrono::milliseconds(100)},
                        {2, std::chrono::milliseconds(700)},
                        {4, std::chrono::milliseconds(700)}};
  const std::string in(std::size_t{1} << 20, 'x');
  for (const Late& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", in);
    ASSERT_EQ(mkfifo((dir / "out").c_str(), 0600), 0);
    const int reader = open((dir / "out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Terminal t;
    t.HoldAnswers();
    t.Start({"in", "out"}, dir.path());
    ASSERT_TRUE(t.WaitForText("ZEB to PC")) << t.Dump();
    t.ReleaseAnswers(c.first, c.gap);
    std::size_t received = 0;
    std::thread drain([&] {
      ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
      char buffer[65536];
      for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) != 0;) {
        if (n > 0) received += static_cast<std::size_t>(n);
        if (n < 0 && errno != EINTR && errno != EAGAIN) break;
      }
    });
    EXPECT_EQ(t.Wait(), 0);
    drain.join();
    close(reader);
    EXPECT_EQ(received, in.size()) << c.first << " " << c.gap.count();
    EXPECT_EQ(t.Row(15), "") << c.first << " " << c.gap.count() << "\n" << t.Dump();
    EXPECT_EQ(t.Row(10), "    Conversion Complete") << c.first << "\n" << t.Dump();
  }
}

TEST(TerminalTest, SmallTerminalCompletesWithoutError) {
  TempDir dir;
  WriteFile(dir / "in", std::string(5000, 'x'));
  Terminal t(10, 30);
  t.Start({"in", "out"}, dir.path());
  EXPECT_EQ(t.Wait(), 0) << t.Dump();
  EXPECT_NE(t.Dump().find("Conversion Complete"), std::string::npos) << t.Dump();
  EXPECT_EQ(ReadFile(dir / "out"), std::string(5000, 'x'));
}

}  // namespace
}  // namespace zeb::test
