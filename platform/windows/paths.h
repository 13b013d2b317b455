// Windows paths for the shared name rules: "\" and "/" both separate parts, and a drive
// ("C:") or UNC ("\\server\share\") prefix is no part. No system calls.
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
// parts too. A part that names the console (CON, CONIN$, CONOUT$, with any extension) is bad.
bool IsBadWindowsName(std::string_view name);

// Where the folder part of `name` ends: the length of everything up to and including the last
// separator, or of the prefix when no separator follows it. The bare name follows.
std::size_t FolderLength(std::string_view name);

}  // namespace zeb::platform
