// Rules for file names: which names are refused, and how a pattern matches a folder entry.
#pragma once

#include <string_view>

namespace zeb::platform {

// True when some part of `name` holds a control character, a double quote, one of
// + , : ; < = > [ ] |, or begins with a blank. Parts are separated by any byte of `separators`:
// "/" on POSIX, "\\/" on Windows (where the caller takes off a drive or UNC prefix first).
bool IsBadName(std::string_view name, std::string_view separators = "/");

// True when `name` holds "*" or "?".
bool HasWildcards(std::string_view name);

// True when `entry` matches `pattern`: "*" stands for any run of bytes, "?" for any one byte,
// every other byte for itself. Dot files match only a pattern that begins with a dot.
bool MatchesPattern(std::string_view pattern, std::string_view entry);

}  // namespace zeb::platform
