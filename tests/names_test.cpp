/*
 * Checks two name predicates against tables of inputs and expected answers: IsBadName on whole
 * paths, MatchesPattern on a pattern and an entry. A failed EXPECT_EQ does not end the loop, so
 * one run reports every wrong row.
 */
#include "platform/names.h"

#include <gtest/gtest.h>

#include <string>

namespace zeb::platform {
namespace {

TEST(BadNameTest, RefusesWhatTheRulesRefuse) {
  struct Case {
    // A std::string keeps its length, so the row built with length 3 passes its NUL byte on; a
    // plain C string would end there and test just "a".
    std::string name;
    bool bad;
  };
  const Case cases[] = {
      {"data.txt", false},
      {"DATA.TXT", false},
      {"dir/sub/data.txt", false},
      {"/abs/path", false},
      {"", false},
      {"with blank inside.txt", false},
      {"trailing ", false},
      {"caf\xc3\xa9.txt", false},
      {"*.txt", false},  // patterns are for FindFile to judge
      {" leading", true},
      {"dir/ part", true},
      {"a\tb", true},
      {std::string("a\0b", 3), true},
      {"a\x7f", true},
      {"a\x1b[2J", true},
      {"quote\"d", true},
      {"a+b", true},
      {"a,b", true},
      {"a:b", true},
      {"a;b", true},
      {"a<b", true},
      {"a=b", true},
      {"a>b", true},
      {"a[b", true},
      {"a]b", true},
      {"a|b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsBadName(c.name), c.bad) << "name: " << c.name;
}

TEST(PatternTest, MatchesLikeAShellGlobWithoutDotFiles) {
  struct Case {
    const char* pattern;
    const char* entry;
    bool match;
  };
  // A star must be able to take more after a first match: in "*x" against "xxxx" it has to cover
  // three characters, since stopping at the first x leaves "xxx" unmatched.
  const Case cases[] = {
      {"*", "a", true},
      {"*", ".hidden", false},
      {".*", ".hidden", true},
      {"*.txt", "a.txt", true},
      {"*.txt", "a.txt.gz", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*b*", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*c", "ab", false},
      {"**", "", true},
      {"abc", "abc", true},
      {"abc", "ABC", false},
      {"*x", "xxxx", true},
      {"?", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesPattern(c.pattern, c.entry), c.match) << c.pattern << " vs " << c.entry;
  }
}

}  // namespace
}  // namespace zeb::platform
