// What zeb writes into and what it refuses: links, planted names, locked files, devices and
// FIFOs, inputs whose length cannot be trusted, a volume too full for the old and the new
// output together. Run as a user would: redirected, and in a pseudo-terminal where a key or the
// screen matters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal.h"

namespace zeb::test {
namespace {

const std::string kInput = "NAME\tCITY\rAda\tLondon\rAlan\tWilmslow\r";

RunOptions In(const TempDir& dir, const std::string& fault = "",
              const std::string& plant = "victim", const std::string& plant_kind = "") {
  RunOptions options;
  options.dir = dir.path();
  if (!fault.empty()) {
    options.env = FaultEnv(fault);
    options.env.push_back("ZEB_FAULT_PLANT=" + (dir / plant));
    options.env.push_back("ZEB_FAULT_PLANT_KIND=" + plant_kind);
  }
  return options;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "cannot look at " << path;
  return st.st_mode;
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

// How another program holds a file locked.
enum class LockKind {
  kRun,           // as a second run writing it does: an open file description write lock
  kFlockShared,   // a reader's flock(LOCK_SH)
  kFlockOwn,      // flock(LOCK_EX), a lock of another kind than a run's
  kRecordShared,  // a reader's fcntl(F_SETLK) read lock on the whole file
};

// A descriptor on `path` holding a lock of `kind`.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path, LockKind kind = LockKind::kRun)
      : fd_(open(path.c_str(), (kind == LockKind::kRun ? O_RDWR : O_RDONLY) | O_CLOEXEC)) {
    struct flock record {};
    record.l_whence = SEEK_SET;
    record.l_type = kind == LockKind::kRun ? F_WRLCK : F_RDLCK;
    const bool locked =
        fd_ >= 0 && (kind == LockKind::kFlockShared ? flock(fd_, LOCK_SH) == 0
                     : kind == LockKind::kFlockOwn  ? flock(fd_, LOCK_EX) == 0
                     : kind == LockKind::kRun       ? fcntl(fd_, F_OFD_SETLK, &record) == 0
                                                    : fcntl(fd_, F_SETLK, &record) == 0);
    if (!locked) ADD_FAILURE() << "cannot lock " << path;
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
      {"a link planted right before the output is created", "out", "open plant 3",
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
       "open fail:13 2"},
      {"an old output that cannot be opened at all (a plain delete)", "out", "open fail2:13 2"},
      {"an old output removed by another program just before the delete", "out", "open remove 2"},
      {"an old output removed by another program between the delete's checks", "out",
       "access remove 1"},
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
      {"a file of /sys, whose length is a page it does not hold", "/sys/devices/system/cpu/online",
       "", Report("Path/File access error", "0301:0016"), -1},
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

// Waits while zeb fills the FIFO open for reading as `fd`, which is never read, until its writes
// stall: the FIFO has less room than one of them takes whole, and stays as it is a while.
bool WaitUntilFull(int fd, Terminal& t) {
  int last = -1;
  auto since = std::chrono::steady_clock::now();
  return t.WaitUntil([&] {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (queued != last) {
      last = queued;
      since = now;
      return false;
    }
    return queued > fcntl(fd, F_GETPIPE_SZ) - PIPE_BUF &&
           now - since > std::chrono::milliseconds(200);
  });
}

// Everything waiting in `fd`, a FIFO open for reading without blocking.
std::string Drain(int fd) {
  std::string got;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// A FIFO whose reader has stopped reading: the run waits, and a key stops it or a signal ends
// it, with the terminal given back. What the FIFO holds then is whole converted bytes: never a
// CR without its LF. The input is laid out so that a FIFO filled to the brim would end right
// after a CR.
TEST(OutputSafetyTest, StalledFifoIsStoppedByAKeyOrEndedByASignal) {
  for (int sig : {0, SIGTERM}) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    // "x\r" converts to three bytes, the CR in the middle: a lead of this many bytes puts a CR
    // in the last byte of the FIFO. Large enough that a piece between two displays is more than
    // the FIFO takes.
    std::string in(static_cast<std::size_t>((capacity + 1) % 3), 'y');
    while (in.size() < std::size_t{32} << 20) in += "x\r";
    WriteFile(dir / "in", in);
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
    const std::string got = Drain(reader);
    close(reader);
    ASSERT_FALSE(got.empty()) << sig;
    EXPECT_NE(got.back(), '\r') << sig << ": " << got.size() << " bytes";
    EXPECT_EQ(ReferenceConvert(in).compare(0, got.size(), got), 0) << sig;
  }
}

// A FIFO that another user puts where the old output was, right after the delete, with a reader
// waiting on it: the name is created new or not at all, so the reader gets nothing.
TEST(OutputSafetyTest, FifoPlantedAfterTheDeleteGetsNothing) {
  TempDir dir;
  std::string in;
  for (int i = 0; in.size() < 3000000; ++i) in += "secret\t" + std::to_string(i) + "\r";
  WriteFile(dir / "in", in);
  WriteFile(dir / "out", "old");
  std::atomic<bool> done{false};
  std::atomic<std::size_t> received{0};
  std::thread reader([&] {
    int fd = -1;
    while (!done && fd < 0) {
      struct stat st {};
      if (lstat((dir / "out").c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        fd = open((dir / "out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    char buffer[65536];
    while (fd >= 0 && !done) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) received += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd >= 0) close(fd);
  });
  const RunResult r = RunZeb({"in", "out"}, In(dir, "unlink plant 1", "victim", "fifo"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  reader.join();
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_TRUE(r.out.ends_with(Report("Path/File access error", "0302:0011"))) << r.out;
  EXPECT_TRUE(S_ISFIFO(ModeOf(dir / "out")));
  EXPECT_EQ(received, 0u);
}

// The output's folder swapped for a link to another folder (one only root may write, holding a
// file of its own) at each step after the first look: every step is made in the folder as it
// was at the first look, so the other folder and its file stay as they were.
TEST(OutputSafetyTest, FolderSwappedMeanwhileChangesNothingZebDoes) {
  const char* faults[] = {
      "open swap 2",    // before the old output is opened to be deleted
      "unlink swap 1",  // right after the delete, before the create
      "open swap 3",    // right before the create
  };
  for (const char* fault : faults) {
    TempDir dir;
    WriteFile(dir / "in", kInput);
    std::filesystem::create_directory(dir / "d");
    WriteFile(dir / "d/out", "old output");
    std::filesystem::create_directory(dir / "root");
    WriteFile(dir / "root/out", "root's own");
    ASSERT_EQ(chmod((dir / "root/out").c_str(), 0444), 0);
    const RunResult r = RunZeb({"in", "d/out"}, In(dir, fault, "root"));
    EXPECT_EQ(r.exit_code, 0) << fault << ": " << r.out;
    EXPECT_TRUE(IsLink(dir / "d")) << fault << ": the folder was not swapped";
    EXPECT_EQ(ReadFile(dir / "root/out"), "root's own") << fault;
    EXPECT_EQ(ReadFile(dir / "d.moved/out"), ReferenceConvert(kInput)) << fault;
  }
}

// A reader holding the old output locked, by flock() or by a read lock of its own, does not
// stop a run: the run's own lock is of another kind (open file description locks), and the
// old file is only read-locked to be deleted. The reader keeps the old file it has open.
TEST(OutputSafetyTest, AReadersLockDoesNotStopARun) {
  const std::pair<LockKind, const char*> cases[] = {
      {LockKind::kFlockShared, "flock(LOCK_SH)"},
      {LockKind::kFlockOwn, "flock(LOCK_EX)"},
      {LockKind::kRecordShared, "fcntl(F_SETLK, F_RDLCK)"},
  };
  for (const auto& [kind, what] : cases) {
    TempDir dir;
    WriteFile(dir / "in", kInput);
    WriteFile(dir / "out", "old output");
    const HeldLock reader(dir / "out", kind);
    const RunResult r = RunZeb({"in", "out"}, In(dir));
    EXPECT_EQ(r.exit_code, 0) << what << ": " << r.out;
    EXPECT_EQ(ReadFile(dir / "out"), ReferenceConvert(kInput)) << what;
  }
}

// Who may read the output: its owner reads and writes it; group and others get no right the
// input denies them, nor one the umask takes away; never an execute or a special bit.
TEST(OutputSafetyTest, OutputModeFollowsTheInput) {
  struct Case {
    mode_t input;
    int umask;
    mode_t output;
  };
  const Case cases[] = {
      {0600, 022, 0600}, {0640, 022, 0640}, {0666, 022, 0644}, {0644, 077, 0600}, {0755, 022, 0644},
      {0400, 022, 0600}, {04755, 0, 0644},  {0666, 0, 0666},   {0604, 022, 0604}, {0060, 0, 0660},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", kInput);
    ASSERT_EQ(chmod((dir / "in").c_str(), c.input), 0);
    RunOptions options = In(dir);
    options.umask = c.umask;
    const RunResult r = RunZeb({"in", "out"}, options);
    EXPECT_EQ(r.exit_code, 0) << std::oct << c.input << ": " << r.out;
    EXPECT_EQ(ModeOf(dir / "out") & 07777, c.output)
        << std::oct << "input " << c.input << ", umask " << c.umask;
    // A rerun over its own output still works.
    const RunResult again = RunZeb({"in", "out"}, options);
    EXPECT_EQ(again.exit_code, 0) << std::oct << c.input << ": " << again.out;
    EXPECT_EQ(ReadFile(dir / "out"), ReferenceConvert(kInput));
  }
}

// A team's setgid folder gives the output its group: a private input's group rights go to that
// group only when it is the input's own, else it gets no more than others.
TEST(OutputSafetyTest, GroupRightsFollowWhoTheGroupIs) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another group needs root";
  constexpr gid_t kTeam = 4242;
  struct Case {
    gid_t input_group;
    mode_t input;
    mode_t output;
  };
  const Case cases[] = {{0, 0640, 0600}, {0, 0664, 0644}, {kTeam, 0640, 0640}, {kTeam, 0600, 0600}};
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "team").c_str(), 0700), 0);
    ASSERT_EQ(chown((dir / "team").c_str(), 0, kTeam), 0);
    ASSERT_EQ(chmod((dir / "team").c_str(), 02770), 0);
    WriteFile(dir / "in", kInput);
    ASSERT_EQ(chown((dir / "in").c_str(), 0, c.input_group), 0);
    ASSERT_EQ(chmod((dir / "in").c_str(), c.input), 0);
    RunOptions options = In(dir);
    options.umask = 022;
    // The second run replaces the output of the first.
    for (int run = 0; run < 2; ++run) {
      const RunResult r = RunZeb({"in", "team/out"}, options);
      EXPECT_EQ(r.exit_code, 0) << std::oct << c.input << ": " << r.out;
      struct stat st {};
      ASSERT_EQ(stat((dir / "team/out").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.output)
          << std::oct << "input " << c.input << " of group " << std::dec << c.input_group;
      EXPECT_EQ(st.st_gid, kTeam);
    }
  }
}

}  // namespace
}  // namespace zeb::test
