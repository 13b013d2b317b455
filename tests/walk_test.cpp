// The walk of a path one part at a time: where it ends and why it stops, for the paths and links
// that matter; and the rule for entries in folders that others may write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/posix/folders.h"
#include "tests/support/temp_dir.h"

namespace zeb::platform::posix {
namespace {

using test::TempDir;
using test::WriteFile;

// The inode of what a walk ended at, or of `path` (followed) for comparison.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The name of the Nth link of a chain.
std::string Link(int n) {
  std::string name = "n";
  name += std::to_string(n);
  return name;
}

TEST(WalkTest, WhereAWalkEnds) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  WriteFile(dir / "a/b/file", "x");
  std::filesystem::create_symlink("b", dir / "a/rel");           // relative, from its folder
  std::filesystem::create_symlink(dir / "a/b", dir / "abs");     // absolute
  std::filesystem::create_symlink("../a/b/file", dir / "a/up");  // through ".."
  std::filesystem::create_symlink("a/rel/file", dir / "chain");  // a link through a link
  std::filesystem::create_symlink("missing", dir / "dangling");
  std::filesystem::create_symlink("loop2", dir / "loop1");
  std::filesystem::create_symlink("loop1", dir / "loop2");
  // kMaxLinks links in a row are followed, one more is a loop.
  for (int i = 0; i < kMaxLinks; ++i) {
    std::filesystem::create_symlink(i == 0 ? "a/b/file" : Link(i - 1), dir / Link(i));
  }
  std::filesystem::create_symlink(Link(kMaxLinks - 1), dir / "over");
  const int start = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(start, 0);
  struct Case {
    std::string path;
    bool follow_last;
    int error;
    std::string ends_at;  // the file or folder it ends at (followed), "" when nothing is there
    std::string base;
  };
  const Case cases[] = {
      {"a/b/file", true, 0, "a/b/file", "file"},
      {"a/rel/file", true, 0, "a/b/file", "file"},
      {dir / "abs/file", true, 0, "a/b/file", "file"},
      {"abs/file", false, 0, "a/b/file", "file"},
      {"a/up", true, 0, "a/b/file", "file"},
      {"chain", true, 0, "a/b/file", "file"},
      {"a/b/", true, 0, "a/b", "."},
      {"a/b/..", true, 0, "a", ".."},
      {"a//b/./file", true, 0, "a/b/file", "file"},
      {"/", true, 0, "/", "."},
      {"a/b/none", true, 0, "", "none"},
      {"dangling", true, 0, "", "missing"},
      {Link(kMaxLinks - 1), true, 0, "a/b/file", "file"},
      {"over", true, ELOOP, "", ""},
      {"loop1", true, ELOOP, "", ""},
      {"loop1/x", false, ELOOP, "", ""},
      {"none/file", true, ENOENT, "", ""},
      {"a/b/file/x", true, ENOTDIR, "", ""},
      {"", true, ENOENT, "", ""},
  };
  for (const Case& c : cases) {
    Walked walked = Walk(start, c.path, c.follow_last);
    EXPECT_EQ(walked.error, c.error) << c.path;
    if (c.error == 0) {
      EXPECT_GE(walked.folder, 0) << c.path;
      EXPECT_EQ(walked.base, c.base) << c.path;
      if (c.ends_at.empty()) {
        EXPECT_LT(walked.entry, 0) << c.path;
      } else {
        ASSERT_GE(walked.entry, 0) << c.path;
        const std::string expected = c.ends_at == "/" ? "/" : dir / c.ends_at;
        EXPECT_EQ(walked.st.st_ino, InodeOf(expected)) << c.path;
      }
    } else {
      EXPECT_LT(walked.folder, 0) << c.path;
      EXPECT_LT(walked.entry, 0) << c.path;
    }
    Release(walked);
  }
  // A last part that is a link, not followed: the link itself.
  Walked link = Walk(start, "abs", false);
  EXPECT_EQ(link.error, 0);
  EXPECT_TRUE(S_ISLNK(link.st.st_mode));
  Release(link);
  int error = 0;
  const int folder = OpenFolderPath(start, "a/rel", error);
  EXPECT_EQ(error, 0);
  ASSERT_GE(folder, 0);
  struct stat st {};
  ASSERT_EQ(fstat(folder, &st), 0);
  EXPECT_EQ(st.st_ino, InodeOf(dir / "a/b"));
  close(folder);
  EXPECT_EQ(OpenFolderPath(start, "a/b/file", error), -1);
  EXPECT_EQ(error, ENOTDIR);
  close(start);
}

// Which entries of which folders are refused: the rule alone, on made-up looks.
TEST(WalkTest, OthersEntriesInSharedFolders) {
  const uid_t me = geteuid();
  const uid_t other = me == 65534 ? 65533 : 65534;
  const uid_t owner = me == 4242 ? 4343 : 4242;
  struct Case {
    const char* what;
    mode_t folder_mode;
    uid_t folder_owner;
    mode_t entry_type;
    uid_t entry_owner;
    bool refused;
  };
  const Case cases[] = {
      {"another's FIFO, sticky world-writable", S_IFDIR | 01777, owner, S_IFIFO, other, true},
      {"another's FIFO, world-writable", S_IFDIR | 0777, owner, S_IFIFO, other, true},
      {"another's FIFO, sticky group-writable", S_IFDIR | 01770, owner, S_IFIFO, other, true},
      {"another's FIFO, group-writable only", S_IFDIR | 0770, owner, S_IFIFO, other, false},
      {"another's FIFO, owner-writable only", S_IFDIR | 0755, owner, S_IFIFO, other, false},
      {"another's link", S_IFDIR | 01777, owner, S_IFLNK, other, true},
      {"another's character device", S_IFDIR | 01777, owner, S_IFCHR, other, true},
      {"another's block device", S_IFDIR | 01777, owner, S_IFBLK, other, true},
      {"another's regular file", S_IFDIR | 01777, owner, S_IFREG, other, false},
      {"another's folder", S_IFDIR | 01777, owner, S_IFDIR, other, false},
      {"my own link", S_IFDIR | 01777, owner, S_IFLNK, me, false},
      {"the folder owner's link", S_IFDIR | 01777, owner, S_IFLNK, owner, false},
      {"root's link", S_IFDIR | 01777, owner, S_IFLNK, 0, false},
  };
  for (const Case& c : cases) {
    struct stat folder {
    }, entry{};
    folder.st_mode = c.folder_mode;
    folder.st_uid = c.folder_owner;
    entry.st_mode = c.entry_type | 0644;
    entry.st_uid = c.entry_owner;
    EXPECT_EQ(IsOthersEntryInSharedFolder(folder, entry), c.refused) << c.what;
  }
}

// Another user's link on the way: the walk stops there, before anything behind it is looked at.
TEST(WalkTest, AnotherUsersLinkStopsTheWalk) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  TempDir dir;
  std::filesystem::create_directory(dir / "shared");
  ASSERT_EQ(chmod((dir / "shared").c_str(), 01777), 0);
  std::filesystem::create_directory(dir / "target");
  std::filesystem::create_symlink(dir / "target", dir / "shared/d");
  ASSERT_EQ(lchown((dir / "shared/d").c_str(), 65534, 65534), 0);
  for (const char* path : {"shared/d", "shared/d/x"}) {
    Walked walked = Walk(AT_FDCWD, dir / path, true);
    EXPECT_EQ(walked.error, EACCES) << path;
    Release(walked);
  }
  const int shared = open((dir / "shared").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(shared, 0);
  EXPECT_EQ(CheckEntry(shared, "d"), EACCES);
  EXPECT_EQ(CheckEntry(shared, "none"), 0);
  close(shared);
  // Not followed, the link is refused all the same: whatever is done with it is done to another
  // user's entry.
  Walked link = Walk(AT_FDCWD, dir / "shared/d", false);
  EXPECT_EQ(link.error, EACCES);
  Release(link);
}

}  // namespace
}  // namespace zeb::platform::posix
