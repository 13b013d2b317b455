// Folders that others may write (/tmp and its kind): another user's FIFO, device or link there
// never takes zeb's output nor steers a name, whatever the kernel's own protections are set to;
// the caller's own entries, root's and the folder owner's work as anywhere else. Another user's
// entries are made by root and given to that user with lchown, so these tests need root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace zeb::test {
namespace {

const std::string kInput = "NAME\tCITY\rAda\tLondon\r";
constexpr uid_t kOther = 65534;  // nobody
constexpr uid_t kOwner = 65533;  // the owner of a shared folder, when it is not the caller

// A FIFO held open for reading without blocking, so that a writer is not refused for want of
// a reader; what came is read at the end.
class WaitingReader {
 public:
  explicit WaitingReader(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0) ADD_FAILURE() << "cannot open " << path;
  }
  ~WaitingReader() {
    if (fd_ >= 0) close(fd_);
  }
  WaitingReader(const WaitingReader&) = delete;
  WaitingReader& operator=(const WaitingReader&) = delete;
  std::string Received() {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    return got;
  }

 private:
  int fd_;
};

RunOptions In(const TempDir& dir) {
  RunOptions options;
  options.dir = dir.path();
  return options;
}

void Own(const std::string& path, uid_t uid) {
  ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

// A folder `name` in `dir` with `mode`, owned by `owner`.
std::string Folder(const TempDir& dir, const std::string& name, mode_t mode, uid_t owner = 0) {
  const std::string path = dir / name;
  std::filesystem::create_directory(path);
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
  return path;
}

bool IsFifo(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A FIFO at the output's name, with a reader waiting on it: refused when it is another user's
// in a folder others may write; written, as any FIFO found there, otherwise.
TEST(SharedFolderTest, AnotherUsersFifoAtTheOutputGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a FIFO to another user needs root";
  struct Case {
    const char* what;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t fifo_owner;
    bool written;
  };
  const Case cases[] = {
      {"another user's, in a sticky world-writable folder", 01777, 0, kOther, false},
      {"another user's, in a world-writable folder", 0777, 0, kOther, false},
      {"another user's, in a sticky group-writable folder", 01770, 0, kOther, false},
      {"another user's, in a folder only its owner writes", 0755, 0, kOther, true},
      {"the caller's own, in a sticky world-writable folder", 01777, 0, 0, true},
      {"the folder owner's, in a sticky world-writable folder", 01777, kOwner, kOwner, true},
      {"another user's, in a group-writable folder without the sticky bit", 0770, 0, kOther, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in", kInput);
    const std::string shared = Folder(dir, "shared", c.folder_mode, c.folder_owner);
    const std::string fifo = shared + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    Own(fifo, c.fifo_owner);
    WaitingReader reader(fifo);
    const RunResult r = RunZeb({"in", "shared/out"}, In(dir));
    const std::string got = reader.Received();
    EXPECT_TRUE(IsFifo(fifo)) << c.what;
    if (c.written) {
      EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.out;
      EXPECT_EQ(got, ReferenceConvert(kInput)) << c.what;
    } else {
      EXPECT_EQ(r.exit_code, 255) << c.what;
      EXPECT_TRUE(r.out.ends_with(Report("Path/File access error", "0302:000D")))
          << c.what << ": " << r.out;
      EXPECT_EQ(got.size(), 0u) << c.what;
    }
  }
}

// Another user's character device at the output's name in a shared folder: never opened.
TEST(SharedFolderTest, AnotherUsersDeviceAtTheOutputIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "making a device needs root";
  TempDir dir;
  WriteFile(dir / "in", kInput);
  const std::string shared = Folder(dir, "shared", 01777);
  // The numbers of /dev/null: a device whose open does no harm, should the rule fail.
  if (mknod((shared + "/out").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "mknod is not allowed here";
  }
  Own(shared + "/out", kOther);
  const RunResult r = RunZeb({"in", "shared/out"}, In(dir));
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_TRUE(r.out.ends_with(Report("Path/File access error", "0302:000D"))) << r.out;
}

// A link in a shared folder on the way to the input or the output. Another user's is followed
// by nothing zeb does: the folder or file behind it stays as it was. The caller's own, root's
// and the folder owner's lead where they lead; on the output's way, a link of neither the
// caller nor root only into a folder its owner owns or may write. Each row: the link's owner
// and the shared folder's, which name runs through the link, whether the run goes through it,
// and who owns the folder behind it.
TEST(SharedFolderTest, LinksOfOthersAreNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  struct Case {
    const char* what;
    uid_t link_owner;
    uid_t folder_owner;
    mode_t folder_mode;
    bool as_input;     // the link is on the input's way, else on the output's
    bool folder_part;  // the link is a folder part of the name, else the input's name itself
    bool followed;
    uid_t victim_owner = 0;
  };
  const Case cases[] = {
      {"another user's link as the output's folder", kOther, 0, 01777, false, true, false},
      {"the same in a world-writable folder", kOther, 0, 0777, false, true, false},
      {"another user's link as the input's folder", kOther, 0, 01777, true, true, false},
      {"another user's link as the input's name", kOther, 0, 01777, true, false, false},
      {"the caller's own link as the output's folder", 0, 0, 01777, false, true, true},
      {"the caller's own link as the input's name", 0, 0, 01777, true, false, true},
      {"the folder owner's link into her own folder, as the output's folder", kOwner, kOwner, 01777,
       false, true, true, kOwner},
      {"the folder owner's link into root's folder, as the output's folder", kOwner, kOwner, 01777,
       false, true, false},
      {"another user's link in a folder only root writes, into root's folder", kOther, 0, 0755,
       false, true, false},
      {"another user's link in her own folder, into root's folder", kOther, kOther, 0755, false,
       true, false},
      {"another user's link in her own folder, into her own folder", kOther, kOther, 0755, false,
       true, true, kOther},
      {"another user's link into root's folder, as the input's folder", kOther, kOther, 0755, true,
       true, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The victim: a folder only root may enter, with a file of its own.
    const std::string victim = Folder(dir, "victim", 0700, c.victim_owner);
    WriteFile(victim + "/out", "victim's own");
    WriteFile(victim + "/in", kInput);
    const std::string shared = Folder(dir, "shared", c.folder_mode, c.folder_owner);
    WriteFile(dir / "in", kInput);
    std::string input = "in", output = "out";
    if (c.folder_part) {
      std::filesystem::create_symlink(victim, shared + "/d");
      Own(shared + "/d", c.link_owner);
      (c.as_input ? input : output) = "shared/d/" + std::string(c.as_input ? "in" : "out");
    } else {
      std::filesystem::create_symlink(victim + "/in", shared + "/in");
      Own(shared + "/in", c.link_owner);
      input = "shared/in";
    }
    if (c.as_input) output = "shared/out";
    const RunResult r = RunZeb({input, output}, In(dir));
    const std::string shown = std::string(c.what) + ": " + r.out;
    if (!c.followed) {
      EXPECT_EQ(r.exit_code, 255) << shown;
      EXPECT_TRUE(r.out.find("Path/File access error") != std::string::npos) << shown;
      EXPECT_EQ(ReadFile(victim + "/out"), "victim's own") << c.what;
      EXPECT_FALSE(std::filesystem::exists(shared + "/out")) << c.what;
    } else {
      EXPECT_EQ(r.exit_code, 0) << shown;
      const std::string written = c.as_input ? shared + "/out" : victim + "/out";
      EXPECT_EQ(ReadFile(written), ReferenceConvert(kInput)) << c.what;
    }
    EXPECT_EQ(ReadFile(victim + "/in"), kInput) << c.what;
  }
}

}  // namespace
}  // namespace zeb::test
