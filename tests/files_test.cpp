#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace zeb::platform {
namespace {

class FindFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(dir_ / "b.txt", "b");
    test::WriteFile(dir_ / "a.txt", "a");
    test::WriteFile(dir_ / ".hidden", "h");
    std::filesystem::create_directory(dir_ / "folder");
    std::filesystem::create_directory(dir_ / "folder.txt");
    test::WriteFile(dir_ / "folder/inner.dat", "i");
    std::filesystem::create_symlink("a.txt", dir_ / "link");
    std::filesystem::create_symlink("missing", dir_ / "dangling");
    ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_); }

  test::TempDir dir_;
  std::filesystem::path old_;
};

TEST_F(FindFileTest, FindsRegularFilesOnly) {
  struct Case {
    const char* name;
    const char* found;
  };
  const Case cases[] = {
      {"a.txt", "a.txt"},
      {"A.TXT", ""},  // names are case-sensitive
      {"missing", ""},
      {"folder", ""},
      {"pipe", ""},
      {"link", "link"},
      {"dangling", ""},
      {".hidden", ".hidden"},  // a plain name matches with or without a leading dot
      {"folder/inner.dat", "inner.dat"},
      {"nofolder/a.txt", ""},
      {"a.txt/x", ""},
      {"*.txt", "a.txt"},  // the first in name order; the folder folder.txt does not count
      {"?.txt", "a.txt"},
      {"b*", "b.txt"},
      {"*hidden", ""},  // patterns skip dot files
      {"folder/*", "inner.dat"},
      {"nofolder/*", ""},
      {"*.none", ""},
      {"", "a.txt"},  // the empty name: the first regular file of the current folder
  };
  for (const Case& c : cases) EXPECT_EQ(FindFile(c.name), c.found) << "name: " << c.name;
}

}  // namespace
}  // namespace zeb::platform
