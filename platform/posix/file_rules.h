// The rules on files that zeb and zeb-batch share on POSIX: an input that holds what its length
// says, an old output that may be written, and the rights of a new output. Each says what it
// found; the caller decides what that means in its own words.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>
#include <vector>

#include "platform/types.h"

namespace zeb::platform::posix {

// ---- Inputs --------------------------------------------------------------------------------

// An input opened by its name as both programs open one.
struct NamedInput {
  int fd = -1;            // the file open to read, or -1; the caller's to close
  int walk_error = 0;     // what stopped the walk
  int open_error = 0;     // what failed the open of the regular file found, or its fstat
  struct stat found {};   // what the walk found at the name
  struct stat st {};      // the opened file's fstat
  bool replaced = false;  // opened, but not the regular file the walk found
};
// Opens `name` from the folder `start` (AT_FDCWD: the current one): every part walked, links
// followed and checked (Walk), and only a regular file opened, without waiting on a FIFO put in
// its place. With `folders`, the folders the file lies in, from its own up to "/".
NamedInput OpenNamedInput(int start, std::string_view name, std::vector<Identity>* folders);

enum class Content : unsigned char {
  kTrusted,  // a file of data: its length says what it holds
  kMadeUp,   // made up as it is read (/proc, /sys and their kind), or 0 long and holding bytes
  kFailed,   // the look failed: `error` says why
};
struct ContentLook {
  Content content = Content::kTrusted;
  int error = 0;
};
// Looks at the regular file open on `fd` (`st` its fstat) to see whether it holds what its
// length says.
ContentLook LookAtContent(int fd, const struct stat& st);
// Looks at the file system of `fd` alone: kMadeUp when its files are made up as they are read.
ContentLook LookAtFileSystem(int fd);

// ---- Old outputs ---------------------------------------------------------------------------

struct WriteLook {
  bool no_write_bit = false;  // no write bit at all: read-only even for root
  int error = 0;              // this user may not write it (EACCES, EPERM), or a failed look
};
// Whether this user may write the regular file `base` in `folder`, `st` its look.
WriteLook LookAtWriteRights(int folder, const char* base, const struct stat& st);

// ---- New outputs ---------------------------------------------------------------------------

// The rights of an input, and the group they are given to.
struct Rights {
  mode_t mode = 0;
  gid_t group = 0;
};

// The process's file mode creation mask, read once by setting it and back at once: the first
// call comes before a second thread may create a file.
mode_t CreationMask();

// Gives the new file open on `fd` (`created` its fstat), made with its owner's rights only and
// nothing written to it yet, the rights its `inputs` allow, less the creation mask: owner read
// and write; for others no right that an input denies them; for the group the file got (from
// the process, a setgid folder or the file system: only known now) an input's group rights
// only when that group is the input's, else no more than the input gives others. 0, or the
// error number.
int WidenRights(int fd, const struct stat& created, const Rights* inputs, int count);

}  // namespace zeb::platform::posix
