// Rules for file names: which names are refused, and how a pattern matches a folder entry.
#pragma once

#include <string_view>

namespace zeb::platform {

// True when some "/"-separated part of `name` holds a control character, a double quote, one
// of + , : ; < = > [ ] |, or begins with a blank.
bool IsBadName(std::string_view name);

// True when `name` holds "*" or "?".
bool HasWildcards(std::string_view name);

// True when `entry` matches `pattern`: "*" stands for any run of bytes, "?" for any one byte,
// every other byte for itself. Dot files match only a pattern that begins with a dot.
bool MatchesPattern(std::string_view pattern, std::string_view entry);

}  // namespace zeb::platform
