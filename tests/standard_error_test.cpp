// zeb's line on standard error when standard error is a pipe that does not block and is full:
// the line waits for room, a while, and arrives whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace zeb::test {
namespace {

// A pipe whose writing end does not block, filled until it takes no byte more.
struct FullPipe {
  int read_end = -1, write_end = -1;
  std::size_t filled = 0;

  FullPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_end = fds[0];
    write_end = fds[1];
    if (fcntl(write_end, F_SETFL, O_NONBLOCK) != 0) throw std::runtime_error("fcntl");
    const std::string chunk(4096, 'x');
    for (std::size_t size : {chunk.size(), std::size_t{1}}) {
      for (;;) {
        const ssize_t n = write(write_end, chunk.data(), size);
        if (n > 0) {
          filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
          break;
        } else if (n < 0 && errno != EINTR) {
          throw std::runtime_error("write");
        }
      }
    }
  }
  ~FullPipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
};

// Starts zeb in `dir` with `args`, standard error on `err`, standard output on `out` and standard
// input on the null device, in a session of its own (no controlling terminal).
pid_t StartWithStandardError(const std::vector<std::string>& args, const std::string& dir, int err,
                             const std::string& out) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setsid();
  const int in = open("/dev/null", O_RDONLY);
  const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || log < 0 || dup2(in, 0) < 0 || dup2(log, 1) < 0 || dup2(err, 2) < 0 ||
      chdir(dir.c_str()) != 0) {
    _exit(126);
  }
  std::vector<std::string> copy{ZebPath()};
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Everything left to read from `fd` until its writers are gone.
std::string ReadToEnd(int fd) {
  std::string all;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      all.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return all;
    }
  }
}

// zeb's exit status; -1 when a signal ended it, -2 when it had not ended after 20 s (it is killed).
int ExitStatus(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Drained half a second after zeb started: the line is there, whole, after what filled the pipe.
TEST(StandardErrorTest, FullNonBlockingPipeGetsTheWholeLine) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string line;
    int status;
  };
  const Case cases[] = {
      {"a report",
       {"in", "Nowhere/Out.txt"},
       "zeb: Nowhere/Out.txt: Path not found in module ZEB      at address 0302:0002\n",
       255},
      {"a missing input", {"Nope.zeb", "out"}, "zeb: Nope.zeb: NOPE.ZEB does not exist.\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "in", "a\tb\r");
    FullPipe err;
    const pid_t zeb =
        StartWithStandardError(c.args, dir.path().string(), err.write_end, dir / "log");
    ASSERT_GT(zeb, 0);
    close(std::exchange(err.write_end, -1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string got = ReadToEnd(err.read_end);
    EXPECT_EQ(ExitStatus(zeb), c.status);
    ASSERT_GE(got.size(), err.filled);
    EXPECT_EQ(got.substr(err.filled), c.line);
  }
}

// Never drained: the wait has a bound, and zeb still ends with its report on standard output.
TEST(StandardErrorTest, FullPipeNeverReadDoesNotHoldTheEnd) {
  TempDir dir;
  WriteFile(dir / "in", "a\tb\r");
  FullPipe err;
  const pid_t zeb = StartWithStandardError({"in", "Nowhere/Out.txt"}, dir.path().string(),
                                           err.write_end, dir / "log");
  ASSERT_GT(zeb, 0);
  EXPECT_EQ(ExitStatus(zeb), 255);
  EXPECT_NE(ReadFile(dir / "log").find("Path not found in module ZEB"), std::string::npos);
}

}  // namespace
}  // namespace zeb::test
