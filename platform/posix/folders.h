// The folders of the names a run is given, each opened once and kept, so that every step on a
// name is made in the folder as it was at the first look, however its path changes meanwhile;
// and what each name was at that first look.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace zeb::platform::posix {

// A name in its folder.
struct NameAt {
  int folder = -1;   // a descriptor of the folder (O_PATH), for the *at() calls
  std::string base;  // the last part ("." for a name ending in "/")
  int error = 0;     // the folder could not be opened: errno, and `folder` is -1
};

// The folder of `name`, opened now or as it was for an earlier name in the same folder, and the
// name's last part. The folder of the name looked up last stays open for the steps that follow.
NameAt Locate(std::string_view name);

// What a name is, seen without following a link.
struct Look {
  enum class Kind { kAbsent, kRegular, kLink, kFolder, kFifo, kDevice, kOther };
  Kind kind = Kind::kAbsent;
  dev_t device = 0;
  ino_t inode = 0;
  bool deleted = false;  // the run deleted it: what is there again is never its file
};

// Looks at `at` without following a link. Returns 0, or the error number of a look that failed
// otherwise than by finding nothing there.
int LookAt(const NameAt& at, Look& look);

// What `name` was at its first look, or null when it was never looked at.
Look* FirstLook(std::string_view name);
// Keeps `look` as the first look at `name`, unless there is one already.
void RememberFirstLook(std::string_view name, const Look& look);
// Notes that the run deleted `name` (or found it removed by another program meanwhile).
void MarkDeleted(std::string_view name);

}  // namespace zeb::platform::posix
