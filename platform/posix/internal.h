// What the pieces of the POSIX layer give each other.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/system.h"

namespace zeb::platform::posix {

// Runs `call` again while it fails with EINTR, unless a signal that ends the run has arrived
// (the caller then reports, and the report serves the signal first). Returns what the last call
// returned, errno as it left it.
template <typename Call>
auto Retry(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR || sys::PendingSignal() != 0) return result;
  }
}

// The reading end of the self-pipe, which becomes readable when a signal arrives or Wake() is
// called: every wait watches it. -1 before the handlers are installed.
int WakeFd();
// Takes out what is waiting in the self-pipe, after a wait woke.
void DrainWake();

// True once after each change of the terminal's size (SIGWINCH); NoteResized() makes the size be
// read anew as after one.
bool TakeResized();
void NoteResized();

// For a fault: gives the terminal its settings back, shows the cursor and ends the line, with
// async-signal-safe calls only, and only what the run changed.
void RestoreTerminalAtCrash();

// True when the two are one file: the same device and inode.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file number (1 or 2) of the open file that is `file`, or 0. A failed look at an open file
// gives its number, with the error number in `error`.
int OpenFileThatIs(const sys::OpenFiles& open, const struct stat& file, int& error);

// Takes the lock that keeps two runs apart on `fd`, held until it is closed: an open file
// description lock (F_OFD_SETLK) on the whole file, a write lock when `fd` may be written, else
// a read lock. Either meets the write lock a run holds on the output it writes; a reader's
// flock() is another kind of lock and meets neither. Returns 0, EWOULDBLOCK when another
// program holds a lock in the way, or the error number.
int LockAgainstOtherRuns(int fd);

// A file or folder by what the system calls it.
struct FileId {
  dev_t device;
  ino_t inode;
};

// The folders from `folder` (an O_PATH descriptor) up to "/", itself first.
std::vector<FileId> FoldersUpFrom(int folder);
// Keeps the folders open file number `file` lies in, for OpenFileSeenThroughAnOverlay().
void RememberFoldersOf(int file, std::vector<FileId> folders);
// The number (1 or 2) of an open file that may be a file in `folder` seen through an overlay
// (one lies in a layer of the overlay the other is on), or 0.
int OpenFileSeenThroughAnOverlay(const sys::OpenFiles& open, int folder);

// A descriptor kept in reserve between the delete of the old output and the create of the new
// one, so that the create cannot run out of descriptors after the old file is gone.
void KeepSpareDescriptor(int fd);
void ReleaseSpareDescriptor();

}  // namespace zeb::platform::posix
