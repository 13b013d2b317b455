// What zeb writes into and what it refuses: links, planted names, locked files, devices and
// FIFOs, inputs whose length cannot be trusted, a volume too full for the old and the new
// output together. Run as a user would: redirected, and in a pseudo-terminal where a key or the
// screen matters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal.h"

namespace zeb::test {
namespace {

const std::string kInput = "NAME\tCITY\rAda\tLondon\rAlan\tWilmslow\r";

RunOptions In(const TempDir& dir, const std::string& fault = "") {
  RunOptions options;
  options.dir = dir.path();
  if (!fault.empty()) {
    options.env = {std::string("LD_PRELOAD=") + ZEB_FAULT_SHIM, "ZEB_FAULT=" + fault,
                   "ZEB_FAULT_PLANT=" + (dir / "victim"),
                   "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
  }
  return options;
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Puts the system's /dev/stdout link back if a run replaced it (as root a faulty zeb could
// delete it and leave a regular file there), so that a failure here harms no later program.
class DevStdoutGuard {
 public:
  DevStdoutGuard() = default;
  ~DevStdoutGuard() {
    if (IsLink("/dev/stdout")) return;
    ADD_FAILURE() << "/dev/stdout is no longer a symbolic link; putting it back";
    if (unlink("/dev/stdout") != 0 || symlink("/proc/self/fd/1", "/dev/stdout") != 0) {
      ADD_FAILURE() << "cannot put /dev/stdout back: restore it by hand";
    }
  }
  DevStdoutGuard(const DevStdoutGuard&) = delete;
  DevStdoutGuard& operator=(const DevStdoutGuard&) = delete;
};

// A descriptor on `path` holding an exclusive lock, as a second run writing it would.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) ADD_FAILURE() << "cannot lock " << path;
  }
  ~HeldLock() {
    if (fd_ >= 0) close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

// Each row: how the output's name is prepared, the report, and what must hold afterwards. The
// input and a victim file outside the run must always be unchanged.
TEST(OutputSafetyTest, RefusedOutputsAreReportedAndNothingIsWrittenThroughThem) {
  struct Case {
    const char* what;
    std::string output;
    std::string fault;
    std::function<void(const TempDir&)> prepare;
    std::string report;
    std::function<void(const TempDir&)> check;
  };
  std::unique_ptr<HeldLock> lock;
  const DevStdoutGuard guard;
  const Case cases[] = {
      {"a link planted where the old output was, right after its delete", "out", "unlink plant 1",
       [](const TempDir& d) { WriteFile(d / "out", "old"); },
       Report("Path/File access error", "0302:0028"),
       [](const TempDir& d) { EXPECT_TRUE(IsLink(d / "out")); }},
      {"a link planted right before the output is created", "out", "open plant 2",
       [](const TempDir& d) { WriteFile(d / "out", "old"); },
       Report("Path/File access error", "0302:0011"),
       [](const TempDir& d) { EXPECT_TRUE(IsLink(d / "out")); }},
      {"an output another program holds locked (a second run writing it)", "out", "",
       [&lock](const TempDir& d) {
         WriteFile(d / "out", "first run's output");
         lock = std::make_unique<HeldLock>(d / "out");
       },
       Report("Permission denied", "0200:000B"),
       [](const TempDir& d) { EXPECT_EQ(ReadFile(d / "out"), "first run's output"); }},
      {"a link to another file", "out", "",
       [](const TempDir& d) { std::filesystem::create_symlink("victim", d / "out"); },
       Report("Path/File access error", "0200:0028"),
       [](const TempDir& d) { EXPECT_TRUE(IsLink(d / "out")); }},
      {"a dangling link", "out", "",
       [](const TempDir& d) { std::filesystem::create_symlink("sub/target", d / "out"); },
       Report("Path/File access error", "0302:0028"),
       [](const TempDir& d) {
         EXPECT_TRUE(IsLink(d / "out"));
         EXPECT_FALSE(std::filesystem::exists(d / "sub"));
       }},
      {"/dev/stdout, here a link to a pipe", "/dev/stdout", "", [](const TempDir&) {},
       Report("Path/File access error", "0302:0028"),
       [](const TempDir&) { EXPECT_TRUE(IsLink("/dev/stdout")); }},
      {"a FIFO that no one reads, reported at once", "fifo", "",
       [](const TempDir& d) { ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0); },
       Report("Device unavailable", "0302:0006"),
       [](const TempDir& d) {
         struct stat st {};
         ASSERT_EQ(lstat((d / "fifo").c_str(), &st), 0);
         EXPECT_TRUE(S_ISFIFO(st.st_mode));
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", kInput);
    WriteFile(dir / "victim", "victim");
    c.prepare(dir);
    const RunResult r = RunZeb({"in", c.output}, In(dir, c.fault));
    lock.reset();
    EXPECT_EQ(r.exit_code, 255) << c.what;
    EXPECT_TRUE(r.out.ends_with(c.report)) << c.what << ": " << r.out;
    EXPECT_EQ(ReadFile(dir / "in"), kInput) << c.what;
    EXPECT_EQ(ReadFile(dir / "victim"), "victim") << c.what;
    c.check(dir);
  }
}

// /dev/stdout with standard output redirected to a file: followed, it names that regular file,
// but the name is the system's link and stays one; the file gets only the report.
TEST(OutputSafetyTest, DevStdoutRedirectedToAFileIsRefused) {
  const DevStdoutGuard guard;
  TempDir dir;
  WriteFile(dir / "in", kInput);
  const std::string command = "cd '" + dir.path().string() + "' && '" + ZebPath() +
                              "' in /dev/stdout > captured < /dev/null 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_TRUE(IsLink("/dev/stdout"));
  EXPECT_TRUE(ReadFile(dir / "captured").ends_with(Report("Path/File access error", "0200:0028")))
      << ReadFile(dir / "captured");
}

// Outputs that are written: a device as it is, never deleted; an old output that may not be
// read, deleted plainly; an old output whose space comes back only slowly.
TEST(OutputSafetyTest, OutputsThatAreWritten) {
  struct Case {
    const char* what;
    std::string output;
    std::string fault;
  };
  const Case cases[] = {
      {"/dev/null", "/dev/null", ""},
      {"an old output that cannot be opened for reading (opened for writing instead)", "out",
       "open fail:13 1"},
      {"an old output that cannot be opened at all (a plain delete)", "out", "open fail2:13 1"},
      {"an old output removed by another program just before the delete", "out", "open remove 1"},
      {"an old output whose close takes long", "out", "close slow 1"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", kInput);
    // Large enough to be closed in the background, where a slow close matters.
    WriteFile(dir / "out", std::string(std::size_t{2} << 20, 'o'));
    const RunResult r = RunZeb({"in", c.output}, In(dir, c.fault));
    EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.out;
    EXPECT_TRUE(r.out.ends_with("Conversion Complete\r\n")) << c.what;
    if (c.output == "out") {
      EXPECT_EQ(ReadFile(dir / "out"), ReferenceConvert(kInput)) << c.what;
    }
  }
  struct stat st {};
  ASSERT_EQ(lstat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Inputs that end early or whose length is not what they hold: never a silent short output.
// Each row: the input, the fault, the report, and how many bytes of the input the output must
// hold the conversion of (-1: the old output must be kept).
TEST(OutputSafetyTest, InputsShorterThanTheirLength) {
  struct Case {
    const char* what;
    std::string input;
    std::string fault;
    std::string report;
    long converted;
  };
  const Case cases[] = {
      {"a pseudo-file of /proc, whose length reads as 0", "/proc/self/status", "",
       Report("Path/File access error", "0301:0016"), -1},
      {"a read fails after the first 1000 bytes of a block", "in", "read cut:5 1",
       Report("Device unavailable", "0401:0005"), 1000},
      {"the file ends after 1000 bytes", "in", "read end 1",
       Report("Path/File access error", "0401:003D"), 1000},
  };
  std::string in;
  for (int i = 0; in.size() < 200000; ++i) in += "f\t" + std::to_string(i) + "\r";
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", in);
    WriteFile(dir / "out", "old");
    const RunResult r = RunZeb({c.input, "out"}, In(dir, c.fault));
    EXPECT_EQ(r.exit_code, 255) << c.what;
    EXPECT_TRUE(r.out.ends_with(c.report)) << c.what << ": " << r.out;
    const std::string out = ReadFile(dir / "out");
    if (c.converted < 0) {
      EXPECT_EQ(out, "old") << c.what;
    } else {
      EXPECT_TRUE(out == ReferenceConvert(in.substr(0, static_cast<std::size_t>(c.converted))))
          << c.what << ": " << out.size() << " bytes";
    }
  }
}

// A small volume of its own, mounted for the test (as root) and unmounted after.
class SmallVolume {
 public:
  SmallVolume() {
    if (geteuid() != 0) {
      reason_ = "mounting a small tmpfs needs root";
      return;
    }
    const std::string command =
        "mount -t tmpfs -o size=2m zeb-test '" + dir_.path().string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      reason_ = "mount -t tmpfs failed here (no permission to mount in this container?)";
      return;
    }
    mounted_ = true;
  }
  ~SmallVolume() {
    if (!mounted_) return;
    const std::string command = "umount '" + dir_.path().string() + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot unmount " << dir_.path();
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  const std::string& reason() const { return reason_; }
  std::string operator/(std::string_view name) const { return dir_ / name; }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string reason_;
};

// The old output and the new one do not fit together, the new one fits alone: the old file's
// space, freed in the background, is waited for when the volume is found full.
TEST(OutputSafetyTest, NearlyFullVolumeTakesTheNewOutputInPlaceOfTheOld) {
  for (const char* fault : {"", "close slow 1"}) {
    SmallVolume volume;
    if (!volume.reason().empty()) GTEST_SKIP() << volume.reason();
    TempDir dir;
    // No TAB, no CR: the output is as large. Both are large enough for the old one to be
    // closed in the background.
    const std::string in(1400 * 1024, 'x');
    WriteFile(dir / "in", in);
    WriteFile(volume / "out", std::string(1400 * 1024, 'o'));
    const RunResult r = RunZeb({dir / "in", volume / "out"}, In(dir, fault));
    EXPECT_EQ(r.exit_code, 0) << fault << ": " << r.out;
    EXPECT_TRUE(ReadFile(volume / "out") == in) << fault;
  }
}

// Fills `path`, a FIFO open for reading as `fd` that is never read, until zeb's writes stall.
bool WaitUntilFull(int fd, Terminal& t) {
  return t.WaitUntil([fd] {
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 && queued >= fcntl(fd, F_GETPIPE_SZ);
  });
}

// A FIFO whose reader has stopped reading: the run waits, and a key stops it or a signal ends
// it, with the terminal given back.
TEST(OutputSafetyTest, StalledFifoIsStoppedByAKeyOrEndedByASignal) {
  for (int sig : {0, SIGTERM}) {
    TempDir dir;
    WriteFile(dir / "in", "a\tb\r");
    ASSERT_EQ(truncate((dir / "in").c_str(), off_t{1} << 30), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Terminal t;
    const termios before = t.Settings();
    t.Start({"in", "fifo"}, dir.path());
    ASSERT_TRUE(WaitUntilFull(reader, t)) << t.Dump();
    if (sig == 0) {
      t.Type("q");
      EXPECT_EQ(t.Wait(), 0);
      EXPECT_EQ(t.Row(15), "Key Pressed...Terminating . . .") << t.Dump();
    } else {
      t.Signal(sig);
      EXPECT_EQ(t.Wait(), -sig);
    }
    EXPECT_TRUE(t.CursorVisible()) << sig;
    EXPECT_TRUE(SameSettings(t.Settings(), before)) << sig;
    close(reader);
  }
}

}  // namespace
}  // namespace zeb::test
