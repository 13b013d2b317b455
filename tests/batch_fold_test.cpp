// Output names as a Linux file system compares them: which file systems fold case, and the name
// two names it takes for one both fold to.
#include "platform/batch_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace zeb::platform::batch {
namespace {

TEST(BatchFoldTest, TheRuleOfEachFileSystem) {
  struct Case {
    const char* what;
    unsigned long type;
    bool casefold_folder;
    NameRule rule;
  };
  const Case cases[] = {
      {"vfat", 0x4d44, false, NameRule::kFoldCaseDropDots},
      {"exfat", 0x2011BAB0, false, NameRule::kFoldCaseDropDots},
      {"cifs", 0xFF534D42, false, NameRule::kFoldCase},
      {"smb3", 0xFE534D42, false, NameRule::kFoldCase},
      {"ext4", 0xEF53, false, NameRule::kExact},
      {"an ext4 folder with casefolding", 0xEF53, true, NameRule::kFoldCase},
      {"an f2fs folder with casefolding", 0xF2F52010, true, NameRule::kFoldCase},
      {"tmpfs", 0x01021994, false, NameRule::kExact},
  };
  for (const Case& c : cases) EXPECT_EQ(NameRuleOf(c.type, c.casefold_folder), c.rule) << c.what;
}

TEST(BatchFoldTest, NamesThatFoldToOne) {
  struct Case {
    std::string a, b;
    NameRule rule;
    bool same;
  };
  const Case cases[] = {
      {"x.txt", "X.TXT", NameRule::kFoldCase, true},
      {"x.txt", "X.TXT", NameRule::kExact, false},
      {"report.txt", "report.txt.", NameRule::kFoldCaseDropDots, true},
      {"report.txt", "report.txt.", NameRule::kFoldCase, false},
      {"report.txt", "report.txt ", NameRule::kFoldCaseDropDots, false},      // a blank stays
      {"\u00e9t\u00e9.txt", "\u00c9T\u00c9.TXT", NameRule::kFoldCase, true},  // Latin-1
      {"\u0161\u0148.txt", "\u0160\u0147.txt", NameRule::kFoldCase, true},    // Latin Extended-A
      {"\u00ff", "\u0178", NameRule::kFoldCase, true},
      {"\u03c3\u03bf\u03c6\u03af\u03b1\u03c2", "\u03a3\u039f\u03a6\u038a\u0391\u03a3",
       NameRule::kFoldCase, true},  // Greek
      {"\u0434\u0430\u043d\u043d\u044b\u0435", "\u0414\u0410\u041d\u041d\u042b\u0415",
       NameRule::kFoldCase, true},                           // Cyrillic
      {"a\u00f7b", "A\u00d7B", NameRule::kFoldCase, false},  // signs are no letters
      {"ab", "a", NameRule::kFoldCase, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FoldedName(c.a, c.rule) == FoldedName(c.b, c.rule), c.same) << c.a << " " << c.b;
  }
  // Bytes that are no UTF-8 pass as they are.
  EXPECT_EQ(FoldedName("a\xff\xc3", NameRule::kFoldCase), "A\xff\xc3");
}

}  // namespace
}  // namespace zeb::platform::batch
