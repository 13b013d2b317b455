// The display serves the conversion: a standard output that is slow, full or read by no one any
// more never costs the output file, and a wait that fails is reported, not tried for ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace zeb::test {
namespace {

// 4 MiB of records: the lanes convert it, and the displays alone fill a small pipe.
std::string LargeRecords() {
  std::string text;
  while (text.size() < (std::size_t{4} << 20)) text += "NAME\tCITY\rAda\tLondon\r\r\tx\r";
  return text;
}

enum class Reader {
  kSlowNonBlocking,  // standard output a non-blocking pipe, read a little at a time
  kSlowBlocking,     // the same, blocking
  kLeavesAfterALine  // the reader closes the pipe after the first line
};

struct Ended {
  int status = -1;  // the exit status, or 128 + the signal; -1 when zeb had to be killed
  std::string read;
};

// Starts zeb on `in` into `out` in `dir`, in a session of its own, with `keys` as standard
// input (-1: the null device), `screen` as standard output and the null device as standard
// error. Returns its process id.
pid_t StartZeb(const TempDir& dir, int keys, int screen) {
  const std::string zeb = ZebPath();
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_RDWR);
    dup2(keys >= 0 ? keys : null, 0);
    dup2(screen, 1);
    dup2(null, 2);
    execl(zeb.c_str(), zeb.c_str(), "in", "out", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Runs zeb on `in` into `out` in `dir`, its standard output a pipe of the smallest size read as
// `reader` says. zeb is killed after a minute.
Ended RunWithReader(const TempDir& dir, Reader reader) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  EXPECT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  if (reader == Reader::kSlowNonBlocking) {
    EXPECT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  }
  const pid_t pid = StartZeb(dir, -1, fds[1]);
  close(fds[1]);
  Ended ended;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  char buffer[64];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    if (p.revents == 0) continue;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    ended.read.append(buffer, static_cast<std::size_t>(n));
    if (reader == Reader::kLeavesAfterALine && ended.read.find('\n') != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.status = WTERMSIG(status) == SIGKILL ? -1 : 128 + WTERMSIG(status);
  return ended;
}

// However standard output is read, or left, the output file is the whole conversion and the run
// ends as it would have.
TEST(DisplayTest, SlowOrLeavingReaderOfStandardOutput) {
  const std::string in = LargeRecords();
  const std::string expected = ReferenceConvert(in);
  struct Case {
    const char* what;
    Reader reader;
  };
  const Case cases[] = {
      {"a full non-blocking pipe read slowly", Reader::kSlowNonBlocking},
      {"a full blocking pipe read slowly", Reader::kSlowBlocking},
      {"a reader that leaves after the first line", Reader::kLeavesAfterALine},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", in);
    const Ended ended = RunWithReader(dir, c.reader);
    EXPECT_EQ(ended.status, 0) << c.what;
    EXPECT_TRUE(ReadFile(dir / "out") == expected) << c.what;
    if (c.reader != Reader::kLeavesAfterALine) {
      EXPECT_NE(ended.read.find("Conversion Complete"), std::string::npos) << c.what;
    }
  }
}

// A key that comes while a blocking standard output no one reads is full stops the run: the
// output holds what was converted, and the run ends as a key stop although the standard output
// never takes "Key Pressed".
TEST(DisplayTest, KeyWhileAFullStandardOutputWaits) {
  TempDir dir;
  const std::string head = "NAME\tCITY\rAda\tLondon\r";
  const off_t size = off_t{8} << 30;
  WriteFile(dir / "in", head);
  ASSERT_EQ(truncate((dir / "in").c_str(), size), 0);
  ASSERT_EQ(mkfifo((dir / "keys").c_str(), 0600), 0);
  // Held open for writing by the test, so that the keys never end.
  const int keys = open((dir / "keys").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(keys, 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const pid_t pid = StartZeb(dir, keys, fds[1]);
  // Once zeb converts, the pipe is filled from here (a writer of the test's own, non-blocking),
  // and zeb's next text waits for room.
  struct stat st {};
  for (int i = 0; i < 2000 && (stat((dir / "out").c_str(), &st) != 0 || st.st_size < (1 << 20));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int filler =
      open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  close(fds[1]);
  while (write(filler, "........", 8) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(write(keys, "q", 1), 1);
  int status = 0;
  pid_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(filler);
  std::string read_back;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    read_back.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  close(keys);
  ASSERT_EQ(ended, pid) << "zeb did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_back.find("Conversion Complete"), std::string::npos);
  // Whole blocks of the conversion, its records and then zeros, and not all of them.
  const std::string out = ReadFile(dir / "out");
  const std::string head_out = ReferenceConvert(head);
  EXPECT_EQ(out.compare(0, head_out.size(), head_out), 0);
  EXPECT_EQ(out.find_first_not_of('\0', head_out.size()), std::string::npos);
  EXPECT_LT(out.size(), static_cast<std::size_t>(size));
}

// Standard output the master side of a pseudo-terminal: the texts reach its other side, not a new
// pseudo-terminal (which an open of the same name would give).
TEST(DisplayTest, MasterSideOfAPseudoTerminalAsStandardOutput) {
  TempDir dir;
  WriteFile(dir / "in", "A\tB\r");
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  const pid_t pid = StartZeb(dir, -1, master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string shown;
  char buffer[4096];
  for (pollfd p{slave, POLLIN, 0}; poll(&p, 1, 200) > 0;) {
    const ssize_t n = read(slave, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  close(master);
  close(slave);
  EXPECT_NE(shown.find("Conversion Complete"), std::string::npos) << shown;
  EXPECT_EQ(ReadFile(dir / "out"), "A|B\r\n");
}

// A wait that fails (the system has no memory for it) is reported once, with the lanes stopped
// first, instead of being tried again at once for ever.
TEST(DisplayTest, FailedWaitIsReported) {
  TempDir dir;
  WriteFile(dir / "in", LargeRecords());
  RunOptions options;
  options.dir = dir.path();
  // The first poll looks for a key before the lanes start; the second is the wait beside them.
  options.env = FaultEnv("poll fail:12 2");
  const RunResult r = RunZeb({"in", "out"}, options);
  EXPECT_EQ(r.exit_code, 255) << r.out;
  EXPECT_NE(r.out.find(Report("Too many files", "0900:000C")), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zeb::test
