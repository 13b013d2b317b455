// zeb as a job of an interactive shell on a pseudo-terminal: stopped from outside and then ended
// by the shell's own kill, it ends by that signal and leaves the terminal as the shell had it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/terminal.h"

namespace zeb::test {
namespace {

const std::string kPrompt = "zeb-test$ ";

// How often the shell has shown its prompt so far.
std::size_t Prompts(const Terminal& t) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = t.Received().find(kPrompt, at)) != std::string::npos; ++at) ++n;
  return n;
}

// Types `line` and the Enter key at the shell's prompt, and waits for the next prompt.
bool TypeAtPrompt(Terminal& t, const std::string& line) {
  const std::size_t before = Prompts(t);
  t.Type(line + "\r");
  return t.WaitUntil([&] { return Prompts(t) > before; }, std::chrono::seconds(20));
}

// True while `pid` is a child of `parent` that has not been waited for: the job the shell runs,
// and not another process that got its number since.
bool ChildOf(pid_t pid, pid_t parent) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  const std::size_t after_name = text.rfind(") ");
  if (after_name == std::string::npos) return false;
  std::istringstream fields(text.substr(after_name + 2));
  char state = 0;
  pid_t ppid = 0;
  fields >> state >> ppid;
  return ppid == parent;
}

// A 40 GB input that costs nothing, started from the prompt; stopped from outside; then
// "kill %1; sleep 1; jobs" typed at the prompt. bash's kill sends the signal and then SIGCONT to
// the stopped job, which then has the terminal no more: zeb must end by the signal, with no stop
// again for a read, a write or a change of settings of a terminal that is the shell's now.
TEST(JobControlTest, StoppedJobEndedByTheShellsKill) {
  struct Case {
    const char* what;
    const char* setup;  // typed at the prompt first
    const char* start;  // the command line at the prompt
    int stop;           // sent from outside once zeb runs; 0: none (it stops for its terminal)
    const char* kill;
    const char* shell_says;
  };
  const std::string run = "\"$ZEB\" big.zeb /dev/null";
  const Case cases[] = {
      {"SIGTSTP, kill", "", run.c_str(), SIGTSTP, "kill %1", "Terminated"},
      {"SIGTSTP, kill -HUP", "", run.c_str(), SIGTSTP, "kill -HUP %1", "Hangup"},
      {"SIGSTOP, kill", "", run.c_str(), SIGSTOP, "kill %1", "Terminated"},
      {"SIGSTOP, kill -HUP", "", run.c_str(), SIGSTOP, "kill -HUP %1", "Hangup"},
      {"SIGTSTP with tostop, kill", "stty tostop", run.c_str(), SIGTSTP, "kill %1", "Terminated"},
      // Stopped by its change of settings from the background (SIGTTOU).
      {"started in the background, kill", "", "\"$ZEB\" big.zeb /dev/null &", 0, "kill %1",
       "Terminated"},
      // Keys from elsewhere: stopped by its first write to the screen, with tostop on.
      {"in the background with tostop, kill", "stty tostop",
       "\"$ZEB\" big.zeb /dev/null </dev/null &", 0, "kill %1", "Terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "big.zeb", "a\tb\r");
    ASSERT_EQ(truncate((dir / "big.zeb").c_str(), off_t{40} << 30), 0);
    Terminal t;
    t.StartCommand({"bash", "--norc", "--noprofile", "-i"}, dir.path(),
                   {"PS1=" + kPrompt, "HISTFILE=/dev/null", "TERM=xterm"});
    ASSERT_TRUE(t.WaitUntil([&] { return Prompts(t) == 1; })) << t.Dump();
    if (*c.setup != '\0') {
      ASSERT_TRUE(TypeAtPrompt(t, c.setup)) << t.Dump();
    }
    ASSERT_TRUE(TypeAtPrompt(t, "stty -g >before")) << t.Dump();
    pid_t zeb = 0;
    if (c.stop != 0) {
      t.Type(std::string(c.start) + "\r");
      ASSERT_TRUE(t.WaitForText("Percent Complete:")) << t.Dump();
      zeb = t.ChildPid();
      ASSERT_GT(zeb, 0);
      const std::size_t before = Prompts(t);
      ASSERT_EQ(kill(zeb, c.stop), 0);
      ASSERT_TRUE(t.WaitUntil([&] { return Prompts(t) > before; })) << t.Dump();
    } else {
      ASSERT_TRUE(TypeAtPrompt(t, c.start)) << t.Dump();
      zeb = t.ChildPid();
      ASSERT_GT(zeb, 0);
      ASSERT_TRUE(t.WaitStopped(zeb)) << t.Dump();
    }
    const std::size_t from = t.Received().size();
    ASSERT_TRUE(TypeAtPrompt(t, std::string(c.kill) + "; sleep 1; jobs")) << t.Dump();
    const std::string said = t.Received().substr(from);
    EXPECT_EQ(said.find("Stopped"), std::string::npos) << said;
    EXPECT_NE(said.find(c.shell_says), std::string::npos) << said;
    EXPECT_FALSE(ChildOf(zeb, t.Pid())) << said;
    // The terminal as the shell had it before the run.
    ASSERT_TRUE(TypeAtPrompt(t, "stty -g >after")) << t.Dump();
    EXPECT_EQ(ReadFile(dir / "after"), ReadFile(dir / "before"));
    if (ChildOf(zeb, t.Pid())) {
      kill(zeb, SIGKILL);
      t.WaitUntil([&] { return !ChildOf(zeb, t.Pid()); });
    }
    t.Type("exit\r");
    t.Wait();
  }
}

}  // namespace
}  // namespace zeb::test
