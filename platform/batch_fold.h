// How a file system compares the names in a folder, and a name in the form in which two names
// it takes for one are equal. No system calls: the rule itself is found by the system's part.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zeb::platform::batch {

enum class NameRule : std::uint8_t {
  kExact,             // byte for byte (ext4, xfs, btrfs, tmpfs)
  kFoldCase,          // letters of either case are one (CIFS, an ext4 folder with casefolding)
  kFoldCaseDropDots,  // and trailing dots are no part of the name (vfat, exfat)
};

// The rule of a POSIX file system by statfs's f_type, and whether the folder has casefolding
// (FS_CASEFOLD_FL).
NameRule NameRuleOf(unsigned long type, bool casefold_folder);

// `name` under `rule`: upper-cased (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
// letters; other bytes as they are, a byte that is no UTF-8 too) and without its trailing dots
// when the rule drops them.
std::string FoldedName(std::string_view name, NameRule rule);

}  // namespace zeb::platform::batch
