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
      {"xcon", 0, false},
      // Every other device name is no file either, in any part; NUL alone as the last part is
      // the null device.
      {"NUL", 0, false},
      {"C:\\data\\nul", 2, false},
      {"nul.txt", 0, true},
      {"NUL ", 0, true},
      {"nul\\out.txt", 0, true},
      {"PRN", 0, true},
      {"aux\\in.zeb", 0, true},
      {"com1", 0, true},
      {"lpt1.log", 0, true},
      {"COM\xc2\xb9", 0, true},  // COM with a superscript 1
      {"COM10", 0, false},
      {"auxiliary.txt", 0, false},
      // The share of named pipes, on any server, in any case.
      {"\\\\localhost\\pipe\\x", 17, true},
      {"//host/PIPE/x", 12, true},
      {"\\\\host\\pipes\\x", 13, false},
      // The device and object namespaces, with either separator, reach raw disks, volumes and
      // the console past every rule here; long paths go with them.
      {"\\\\.\\CON", 7, true},
      {"\\\\.\\CONOUT$", 11, true},
      {"//./conin$", 10, true},
      {"\\\\.\\PhysicalDrive0", 18, true},
      {"\\\\.\\C:", 6, true},
      {"\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition1", 15, true},
      {"\\\\?\\C:\\data\\in.zeb", 7, true},
      {"\\??\\C:\\data\\in.zeb", 0, true},
      {"/?"
       "?/PhysicalDrive0",
       0, true},
      {"\\\\.", 0, true},
      {"\\\\.server\\share\\x", 16, false},  // a server whose name begins with a dot
      {"\\?x", 0, false},                    // a pattern in the root folder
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

// Names as the file system compares them: the system's upper-case table, not ASCII alone, and
// "?" one character however many UTF-16 units it takes.
TEST(WindowsPathTest, PatternsAndNamesCompareAsTheFileSystemDoes) {
  struct Case {
    std::wstring pattern, entry;
    bool matches;
  };
  const Case cases[] = {
      {L"\u00c9*.zeb", L"\u00e9.zeb", true},
      {L"\u00e9*.ZEB", L"\u00c9t\u00c9.zeb", true},
      {L"*.ZEB", L"\u0434\u0430\u043d\u043d\u044b\u0435.zeb", true},
      {L"\u0414*.zeb", L"\u0434\u0430\u043d\u043d\u044b\u0435.zeb", true},
      {L"?.zeb", L"\u00e9.zeb", true},
      {L"?.zeb", L"\U0001d49c.zeb", true},  // a surrogate pair is one character
      {L"??.zeb", L"\U0001d49c.zeb", false},
      {L"\U0001d49c*", L"\U0001d49c.zeb", true},
      {L"I*", L"\u0131.zeb", false},  // a dotless i is no I to the file system
      {L"*.zeb", L".hidden.zeb", false},
      {L".*", L".hidden.zeb", true},
      {L"a*b*c", L"axxbyyc", true},
      {L"a*b*c", L"axxbyy", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesNamePattern(c.pattern, c.entry), c.matches)
        << c.pattern.size() << " " << c.entry.size();
  }
  EXPECT_TRUE(SameName(L"\u00e9t\u00e9.TXT", L"\u00c9T\u00c9.txt"));
  EXPECT_FALSE(SameName(L"stra\u00dfe", L"STRASSE"));  // no folding that changes the length
  EXPECT_LT(CompareNames(L"a.zeb", L"B.zeb"), 0);
  EXPECT_EQ(CompareNames(L"\u00e9.zeb", L"\u00c9.ZEB"), 0);
  // The console's names in any case the system folds.
  EXPECT_TRUE(IsBadWindowsName("cOnOuT$.log"));
}

// zeb-batch's rule: Windows' own devices and namespaces, without zeb's rules for the bytes of a
// name (brackets, plus, comma, a leading blank are parts of file names there).
TEST(WindowsPathTest, DevicesWithoutTheProgramsOwnNameRules) {
  struct Case {
    const char* name;
    bool device;
  };
  const Case cases[] = {
      {"report [1].zeb", false},
      {"a+b,c;d=e.zeb", false},
      {" lead.zeb", false},
      {"dir\\x.zeb", false},
      {"NUL", false},
      {"out\\nul", false},
      {"con.zeb", true},
      {"CON", true},
      {"dir\\Com1\\x.zeb", true},
      {"NUL\\x.zeb", true},
      {"lpt1 .txt", true},
      {"\\\\.\\C:", true},
      {"\\\\?\\C:\\x.zeb", true},
      {"\\\\srv\\pipe\\x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(NamesDevice(c.name), c.device) << c.name;
}

}  // namespace
}  // namespace zeb::platform
