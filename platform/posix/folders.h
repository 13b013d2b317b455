// The folders of the names a run is given, each opened once and kept, so that every step on a
// name is made in the folder as it was at the first look, however its path changes meanwhile;
// what each name was at that first look; and the walk that opens a path one part at a time,
// following no link that another user placed in a folder others may write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/types.h"

namespace zeb::platform::posix {

// ---- The walk ------------------------------------------------------------------------------

// At most this many links are followed in one walk; one more is ELOOP.
inline constexpr int kMaxLinks = 40;

// True when `entry`, found in the folder `folder`, is refused: a FIFO, a device or a link owned
// by neither the user running the program (its effective user), nor root, nor the folder's
// owner, in a folder that others may write (world-writable, sticky or not, or group-writable
// and sticky). Such an entry may have been put there by anyone: nothing is written to it,
// read from it or followed through it, whatever the system's own protections are set to.
bool IsOthersEntryInSharedFolder(const struct stat& folder, const struct stat& entry);

// Looks at the entry `name` in the folder `folder` (an O_PATH descriptor) without following a
// link. Returns 0 when it may be used or nothing is there, EACCES when the rule above refuses
// it, or the error number of a look that failed.
int CheckEntry(int folder, const char* name);

// Where a walk ended.
struct Walked {
  int folder = -1;    // the folder the last part is in (O_PATH); the caller's to close
  int entry = -1;     // the last part itself (O_PATH|O_NOFOLLOW), -1 when nothing is there by that
                      // name; the caller's to close
  std::string base;   // the last part's name in `folder` ("." for a path ending in "/")
  struct stat st {};  // what `entry` is, when it is there
  int error = 0;      // what stopped the walk; both descriptors are then -1
  bool steered = false;  // EACCES from the rule of an output's way (see Walk)
};

// Walks `path` from the folder `start` (AT_FDCWD: the current one; an absolute path starts at
// "/") one part at a time. Each part is opened with O_PATH|O_NOFOLLOW in the folder before it
// and checked by IsOthersEntryInSharedFolder (EACCES) before anything is done with it, so what
// is checked is what is used. A link is read from that same descriptor and followed, a relative
// one from the folder it is in, an absolute one from "/"; after kMaxLinks of them the walk
// fails with ELOOP. A last part that is a link is followed only when `follow_last`, and is then
// checked the same way. A last part that is not there is no error (`entry` is -1); a folder
// part that is not there is ENOENT, one that is no folder ENOTDIR. On an `output`'s way, a link
// owned by neither the caller nor root is followed only into a folder its owner owns or may
// write (OwnsOrMayWrite), checked once the parts it led to are walked: else EACCES, `steered`.
Walked Walk(int start, std::string_view path, bool follow_last, bool output = false);

// True when `user` owns the folder `folder` or may make entries in it (its mode, her groups).
bool OwnsOrMayWrite(uid_t user, const struct stat& folder);

// The folder `path`, reached by Walk with every link followed: an O_PATH descriptor, or -1 with
// the error number in `error`.
int OpenFolderPath(int start, std::string_view path, int& error, bool output = false);

// Closes the descriptors a walk left open.
void Release(Walked& walked);

// ---- The names of a run ---------------------------------------------------------------------

// A name in its folder.
struct NameAt {
  int folder = -1;   // a descriptor of the folder (O_PATH), for the *at() calls
  std::string base;  // the last part ("." for a name ending in "/")
  int error = 0;     // the folder could not be opened: errno, and `folder` is -1
};

// The folder of `name`, opened now or as it was for an earlier name in the same folder, and the
// name's last part. The folder of the name looked up last stays open for the steps that follow.
// The folder is reached by Walk: another user's link in a folder others may write is refused,
// and on an `output`'s way one that leads where its owner could not write.
NameAt Locate(std::string_view name, bool output = false);

// What a name is, seen without following a link.
struct Look {
  using Kind = EntryKind;
  Kind kind = Kind::kAbsent;
  dev_t device = 0;
  ino_t inode = 0;
  bool deleted = false;  // the run deleted it: what is there again is never its file
  bool refused = false;  // another user's FIFO, device or link in a folder others may write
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
