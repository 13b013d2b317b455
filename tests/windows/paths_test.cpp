#include "platform/windows/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace zeb::platform {
namespace {

TEST(WindowsPathTest, PrefixesAreNoPartAndBothSeparatorsCount) {
  struct Case {
    std::string name;
    std::size_t root;
    bool bad;
  };
  const Case cases[] = {
      {"in.zeb", 0, false},
      {"C:\\data\\in.zeb", 2, false},
      {"c:in.zeb", 2, false},
      {"C:/data/in.zeb", 2, false},
      {"\\\\server\\share\\in.zeb", 15, false},
      {"//server/share/in.zeb", 15, false},
      {"\\\\server\\share", 14, false},
      {"\\data\\in.zeb", 0, false},
      {"data\\sub\\*.zeb", 0, false},
      {"a:b", 2, false},  // drive A:, file b
      {"dir\\a:b", 0, true},
      {"C:\\data\\a:b", 2, true},
      {"in.zeb:stream", 0, true},
      {"C:\\ leading", 2, true},
      {"dir\\ part", 0, true},
      {"dir/ part", 0, true},
      {"\\\\ser|ver\\share\\x", 16, true},
      {"\\\\server\\ share\\x", 16, true},
      {"\\\\\\x", 0, false},  // no server: a path from the root
      {"C:\\da\"ta", 2, true},
      {"C:\\a\x1b[2J", 2, true},
      // The console's names, in any folder and case, with an extension too.
      {"CON", 0, true},
      {"con.txt", 0, true},
      {"C:\\data\\Conout$", 2, true},
      {"conin$", 0, true},
      {"CON .zeb", 0, true},
      {"CONSOLE.txt", 0, false},
      {"NUL", 0, false},
      {"xcon", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RootLength(c.name), c.root) << c.name;
    EXPECT_EQ(IsBadWindowsName(c.name), c.bad) << c.name;
  }
}

TEST(WindowsPathTest, FolderAndDrive) {
  struct Case {
    std::string name;
    std::size_t folder;
    char drive;
  };
  const Case cases[] = {
      {"in.zeb", 0, 0},
      {"", 0, 0},
      {"C:\\data\\*.zeb", 8, 'C'},
      {"d:*.zeb", 2, 'D'},
      {"data/sub\\x", 9, 0},
      {"\\\\server\\share\\x.zeb", 15, 0},
      {"\\x", 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FolderLength(c.name), c.folder) << c.name;
    EXPECT_EQ(DriveLetter(c.name), c.drive) << c.name;
  }
}

}  // namespace
}  // namespace zeb::platform
