// A display that no one reads never holds the output: the conversion goes on, the output file
// is whole and on the disk while zeb still waits to show its end, and a key or a signal ends
// that wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/reference.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace zeb::test {
namespace {

// About 4.4 MB of records: the lanes convert it.
constexpr std::size_t kLarge = 4400000;

std::string Records(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "NAME\tCITY\rAda\tLondon\r\r\tx\r";
  return text;
}

// Starts zeb on `in` into `out` in `dir`, in a session of its own. With `term`, on the terminal
// whose other side `tty` is (standard input, output and error, TERM=`term`); else with the null
// device as standard input and error and `tty` as standard output. Returns its process id.
pid_t StartZeb(const TempDir& dir, int tty, const char* term) {
  const std::string zeb = ZebPath();
  const pid_t pid = fork();
  if (pid == 0) {
    if (term != nullptr) {
      if (login_tty(tty) != 0) _exit(126);
      setenv("TERM", term, 1);
    } else {
      setsid();
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(tty, 1);
      dup2(null, 2);
    }
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    execl(zeb.c_str(), zeb.c_str(), "in", "out", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// True while `pid` holds a descriptor open on the file `file`.
bool HoldsOpen(pid_t pid, const struct stat& file) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    struct stat st {};
    if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == file.st_dev &&
        st.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

// Waits up to 20 s until `out` in `dir` is `expected`, and zeb (`pid`, still running) has closed
// it, which it does once it is on the disk. False when that does not come.
bool OutputDoneWhileRunning(pid_t pid, const TempDir& dir, const std::string& expected) {
  const std::string out = dir / "out";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != 0) return false;
    struct stat st {};
    if (stat(out.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == expected.size() &&
        !HoldsOpen(pid, st)) {
      return ReadFile(out) == expected;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits up to 20 s for `pid` to end; its status, or -1 when it had to be killed.
int AwaitEnd(pid_t pid) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

// The percentages of the displays in `text`, in the order they came ("100" as 100).
std::vector<double> Percentages(const std::string& text) {
  constexpr std::string_view kLabel = "Percent Complete:  ";
  std::vector<double> shown;
  for (std::size_t at = text.find(kLabel); at != std::string::npos;
       at = text.find(kLabel, at + 1)) {
    shown.push_back(std::strtod(text.c_str() + at + kLabel.size(), nullptr));
  }
  return shown;
}

// A standard output that no one reads (a 4 KiB pipe) never holds the output file: the
// conversion goes on while the displays cannot go out, and the output is whole and on the disk
// (closed) while zeb still waits to write its end. Read at last, standard output has displays
// that never go back, the last of them 100, then "Conversion Complete"; the run ends with status
// 0. On two lanes and on the main thread's own loop; and on a socket, which cannot be opened anew
// as a description of zeb's own and is written only when poll finds room.
TEST(DisplayTest, UnreadStandardOutputNeverHoldsTheOutput) {
  struct Case {
    const char* what;
    std::size_t size;
    bool socket;  // else a pipe
  };
  const Case cases[] = {
      {"4.4 MB, on two lanes", kLarge, false},
      {"600 kB, on the main thread", 600000, false},
      {"4.4 MB, standard output a socket", kLarge, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string in = Records(c.size);
    WriteFile(dir / "in", in);
    int fds[2];
    if (c.socket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      const int smallest = 1;  // the system makes it its least
      ASSERT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
      ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
    } else {
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    }
    const pid_t pid = StartZeb(dir, fds[1], nullptr);
    close(fds[1]);
    EXPECT_TRUE(OutputDoneWhileRunning(pid, dir, ReferenceConvert(in))) << c.what;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << c.what << ": zeb did not wait to show its end";
    std::string shown;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
      shown.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    status = AwaitEnd(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
    const std::vector<double> percentages = Percentages(shown);
    ASSERT_FALSE(percentages.empty()) << c.what;
    for (std::size_t i = 1; i < percentages.size(); ++i) {
      EXPECT_LE(percentages[i - 1], percentages[i]) << c.what << ": display " << i;
    }
    EXPECT_EQ(percentages.back(), 100) << c.what;
    const std::size_t hundred = shown.rfind("Percent Complete:  100\r\n");
    ASSERT_NE(hundred, std::string::npos) << c.what;
    EXPECT_NE(shown.find("Conversion Complete", hundred), std::string::npos) << c.what;
  }
}

// A terminal that takes nothing (its output stopped, as a stalled connection's) holds neither the
// conversion nor the output; zeb then waits to show its end, and a key or a signal ends that
// wait: a key as a key stop does (status 0), a signal by that signal. On the screen, and with
// TERM=dumb, where the texts go to the terminal as plain lines.
TEST(DisplayTest, KeyOrSignalEndsTheWaitForAStalledTerminal) {
  struct Case {
    const char* what;
    const char* term;
    bool key;  // else SIGTERM
  };
  const Case cases[] = {
      {"a key, on the screen", "xterm", true},
      {"SIGTERM, on the screen", "xterm", false},
      {"a key, TERM=dumb", "dumb", true},
  };
  const std::string in = Records(kLarge);
  const std::string expected = ReferenceConvert(in);
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", in);
    int master = -1, slave = -1;
    pid_t pid = -1;
    // On the screen zeb first asks where the cursor is, and waits a while for the answer; the
    // terminal's output is stopped then, before zeb writes anything else. A run that wrote more
    // before the stop (a loaded machine) is tried again.
    for (int attempt = 0; attempt < 3 && pid < 0; ++attempt) {
      ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
      const bool dumb = std::string_view(c.term) == "dumb";
      // Stopped from the start where zeb asks nothing.
      if (dumb) {
        ASSERT_EQ(tcflow(slave, TCOOFF), 0);
      }
      pid = StartZeb(dir, slave, c.term);
      if (dumb) break;
      std::string seen;
      char buffer[4096];
      for (pollfd p{master, POLLIN, 0};
           seen.find("\x1b[6n") == std::string::npos && poll(&p, 1, 10000) > 0;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
      }
      ASSERT_NE(seen.find("\x1b[6n"), std::string::npos) << c.what;
      ASSERT_EQ(tcflow(slave, TCOOFF), 0);
      pollfd more{master, POLLIN, 0};
      if (seen.ends_with("\x1b[6n") && poll(&more, 1, 0) == 0) break;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
      close(master);
      close(slave);
    }
    ASSERT_GT(pid, 0) << c.what << ": the terminal could not be stopped in time";
    EXPECT_TRUE(OutputDoneWhileRunning(pid, dir, expected)) << c.what;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << c.what << ": zeb did not wait to show its end";
    if (c.key) {
      ASSERT_EQ(write(master, "q", 1), 1);
    } else {
      ASSERT_EQ(kill(pid, SIGTERM), 0);
    }
    status = AwaitEnd(pid);
    if (c.key) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << c.what << ": " << status;
    }
    (void)tcflow(slave, TCOON);
    close(slave);
    close(master);
  }
}

}  // namespace
}  // namespace zeb::test
