// Output names as the output folder's file system compares them, on Linux: vfat and exfat fold
// case and drop trailing dots, CIFS folds case as the server does, and an ext4 or f2fs folder
// with casefolding folds case. The fold is ASCII's and the small alphabets' (Latin-1, Latin
// Extended-A, Greek, Cyrillic): folding more than the file system does only refuses a second
// input whose name differs from the first by the case of a letter, never overwrites an output.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/batch.h"
#include "platform/batch_fold.h"

namespace zeb::platform::batch {

namespace {

// statfs's f_type of the file systems that fold case whatever the folder.
constexpr unsigned long kMsdosMagic = 0x4d44;      // vfat, msdos
constexpr unsigned long kExfatMagic = 0x2011BAB0;  // exfat
constexpr unsigned long kCifsMagic = 0xFF534D42;   // cifs
constexpr unsigned long kSmb2Magic = 0xFE534D42;   // smb3
constexpr unsigned long kSmbMagic = 0x517B;        // smbfs

}  // namespace

NameRule NameRuleOf(unsigned long type, bool casefold_folder) {
  switch (type) {
    case kMsdosMagic:
    case kExfatMagic:
      return NameRule::kFoldCaseDropDots;
    case kCifsMagic:
    case kSmb2Magic:
    case kSmbMagic:
      return NameRule::kFoldCase;
    default:
      return casefold_folder ? NameRule::kFoldCase : NameRule::kExact;
  }
}

// How the folder open as `fd` compares names, as its file system says.
NameRule RuleOfFolder(int fd) {
  struct statfs fs {};
  int result;
  do {
    result = fstatfs(fd, &fs);
  } while (result != 0 && errno == EINTR);
  // A file system that cannot say is taken to fold case: two names the same but for case are
  // then refused as one output, never written over each other.
  if (result != 0) return NameRule::kFoldCaseDropDots;
  int flags = 0;
  // Only folders of a file system with casefolding hold the flag; elsewhere the call fails.
  const bool casefold = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
  return NameRuleOf(static_cast<unsigned long>(fs.f_type), casefold);
}

std::string ComparedName(const Folder& folder, std::string_view base) {
  // Asked once a folder: the plan and every job's claim ask again for each of its names.
  static std::mutex mutex;
  static std::map<std::tuple<std::uint64_t, std::uint64_t>, NameRule> rules;
  const Identity& id = folder.identity();
  const auto key = std::make_tuple(id.device, id.inode);
  {
    std::lock_guard lock(mutex);
    const auto found = rules.find(key);
    if (found != rules.end()) return FoldedName(base, found->second);
  }
  const NameRule rule = RuleOfFolder(static_cast<int>(folder.handle()));
  std::lock_guard lock(mutex);
  rules.emplace(key, rule);
  return FoldedName(base, rule);
}

}  // namespace zeb::platform::batch
