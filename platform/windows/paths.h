// Windows paths for the shared name rules: "\" and "/" both separate parts, and a drive
// ("C:") or UNC ("\\server\share\") prefix is no part; and names compared as the file system
// compares them. No system calls but the comparison (CompareStringOrdinal).
#pragma once

#include <cstddef>
#include <string_view>

namespace zeb::platform {

inline constexpr std::string_view kPathSeparators = "\\/";

// The length of the drive or UNC prefix that starts `name`; 0 when there is none.
std::size_t RootLength(std::string_view name);

// The drive letter of a "C:" prefix, upper-cased; 0 when `name` has no drive prefix.
char DriveLetter(std::string_view name);

// The name rules applied to each part after the prefix; a UNC prefix's server and share are
// parts too. A part that Windows takes for a device (CON, CONIN$, CONOUT$, NUL, PRN, AUX,
// COM0-9, LPT0-9, with any extension or blanks before it) is bad, except a last part that is
// NUL alone: the null device. Bad too: the share of named pipes (\\server\pipe\, any case,
// any server), and a name in the system's device or object namespaces ("\\.\", "\\?\",
// "\??\", with either separator): those reach raw disks, volumes and the console past every
// rule here.
bool IsBadWindowsName(std::string_view name);

// The part of that rule that is Windows' own, without the program's own rules for names: a
// device name as a part (NUL alone as the last part aside), the share of named pipes, a name in
// the system's device or object namespaces.
bool NamesDevice(std::string_view name);

// True for the part "NUL" alone, in any case: the null device.
bool IsNullDevice(std::string_view part);

// True when `a` and `b` are one name to the file system: compared ordinally with the operating
// system's upper-case table (CompareStringOrdinal, case ignored), not by ASCII alone.
bool SameName(std::wstring_view a, std::wstring_view b);
// The order of two names in that comparison: negative, 0 or positive.
int CompareNames(std::wstring_view a, std::wstring_view b);

// The shared pattern rule (names.h) for Windows names: "*" stands for any run of characters,
// "?" for any one character (a surrogate pair is one), every other character for itself as
// SameName() compares it. Dot files match only a pattern that begins with a dot.
bool MatchesNamePattern(std::wstring_view pattern, std::wstring_view entry);

// Where the folder part of `name` ends: the length of everything up to and including the last
// separator, or of the prefix when no separator follows it. The bare name follows.
std::size_t FolderLength(std::string_view name);

}  // namespace zeb::platform
