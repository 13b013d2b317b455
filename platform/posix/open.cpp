// Opening files on POSIX, in the name's folder as it was at the first look. An input is a
// regular file whose length can be trusted, checked on the descriptor. An output is created new
// (never through a link, never where something is there again since the delete), for its owner
// only until its group is known, then with no right for that group or others that the input
// denies them, and locked while it is written; or it is the FIFO or device that was there at the
// first look, opened as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error_map.h"
#include "platform/names.h"
#include "platform/posix/file_rules.h"
#include "platform/posix/folders.h"
#include "platform/posix/internal.h"
#include "platform/system.h"

namespace zeb::platform {

namespace {

using posix::Look;
using posix::Retry;
using posix::SameFile;
using sys::Failure;
using sys::Opened;

int g_spare = -1;

Opened Refused(int file, int fd, Message message, int err) {
  if (fd >= 0) (void)sys::Close(fd);  // nothing was written through it
  return {sys::kNoHandle, FileKind::kRegular, Failure{message, Operation::kOpenBinary, file, err}};
}

Opened Failed(int file, int fd, int err) {
  return Refused(file, fd, MessageFor(Operation::kOpenBinary, err), err);
}

// The rights of the open files that a new output takes its own from: every one but `file`.
int InputRights(const sys::OpenFiles& open, int file, posix::Rights (&rights)[2], int& count) {
  count = 0;
  for (int other = 1; other <= 2; ++other) {
    if (other == file || open.handle[other] == sys::kNoHandle) continue;
    struct stat st {};
    if (fstat(static_cast<int>(open.handle[other]), &st) != 0) return errno;
    rights[count++] = {st.st_mode, st.st_gid};
  }
  return 0;
}

// Refuses an output that is one of the files open here (a device or FIFO opened as the input
// too): nothing would be gained, and the input would be written.
std::optional<Failure> RefuseOpenFile(int file, int fd, const sys::OpenFiles& open) {
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return Failure{MessageFor(Operation::kOpenBinary, errno), Operation::kOpenBinary, file, errno};
  int err = 0;
  const int other = posix::OpenFileThatIs(open, st, err);
  if (other == 0) return std::nullopt;
  if (err != 0)
    return Failure{MessageFor(Operation::kOpenBinary, err), Operation::kOpenBinary, other, err};
  return Failure{Message::kFileAlreadyOpen, Operation::kOpenBinary, file, 0};
}

// What is there where the output was to be created new, or what the name was at its first look
// when that was no file to write: a link, a folder, anything else. Refused, nothing written.
Opened RefuseWhatIsThere(int file, Look::Kind kind) {
  if (kind == Look::Kind::kLink) return Refused(file, -1, Message::kPathFileAccessError, ELOOP);
  if (kind == Look::Kind::kFolder) return Failed(file, -1, EISDIR);
  return Failed(file, -1, EEXIST);
}

// Creates the output anew at `at`. Whatever is there (put there by another program since the
// delete, or made by a second run) is refused, and nothing is written through it.
Opened CreateNew(int file, const posix::NameAt& at, const Look& now, const sys::OpenFiles& open) {
  if (now.kind != Look::Kind::kAbsent) return RefuseWhatIsThere(file, now.kind);
  posix::Rights inputs[2];
  int count = 0;
  if (const int err = InputRights(open, file, inputs, count); err != 0) {
    return Failed(file, -1, err);
  }
  // The descriptor kept since the delete is the one the new file takes.
  posix::ReleaseSpareDescriptor();
  const int fd = Retry([&] {
    return openat(at.folder, at.base.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                  S_IRUSR | S_IWUSR);
  });
  if (fd < 0) return Failed(file, -1, errno);
  // Held while the output is written, so a second run on the same name refuses to delete it.
  if (const int err = posix::LockAgainstOtherRuns(fd); err != 0) return Failed(file, fd, err);
  // Another run that took the lock first may have deleted it since, or put its own file there.
  struct stat opened {
  }, named{};
  if (fstat(fd, &opened) != 0) return Failed(file, fd, errno);
  if (Retry([&] { return fstatat(at.folder, at.base.c_str(), &named, AT_SYMLINK_NOFOLLOW); }) !=
          0 ||
      !SameFile(opened, named)) {
    return Refused(file, fd, Message::kPermissionDenied, EBUSY);
  }
  // Made for its owner only; widened, before anything is written, once its group is known.
  if (const int err = posix::WidenRights(fd, opened, inputs, count); err != 0) {
    return Failed(file, fd, err);
  }
  return {fd, FileKind::kRegular, std::nullopt};
}

// Opens the FIFO or character device `first` was at the first look, as it is. Not blocking: a
// FIFO with no reader fails at once (ENXIO) instead of waiting for one, and a write that cannot
// go on waits where keys and signals are seen.
Opened OpenAsItIs(int file, const posix::NameAt& at, const Look& first) {
  const int fd = Retry([&] {
    return openat(at.folder, at.base.c_str(),
                  O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  });
  if (fd < 0) return Failed(file, -1, errno);
  struct stat opened {};
  if (fstat(fd, &opened) != 0) return Failed(file, fd, errno);
  if (opened.st_dev != first.device || opened.st_ino != first.inode) {
    return Refused(file, fd, Message::kPermissionDenied, EBUSY);  // replaced since the first look
  }
  return {fd, S_ISFIFO(opened.st_mode) ? FileKind::kPipe : FileKind::kDevice, std::nullopt};
}

}  // namespace

namespace posix {

int LockAgainstOtherRuns(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  struct flock lock {};
  lock.l_type = (flags & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;  // from the first byte to past the last: the whole file
  if (Retry([&] { return fcntl(fd, F_OFD_SETLK, &lock); }) == 0) return 0;
  return errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
}

void KeepSpareDescriptor(int fd) {
  ReleaseSpareDescriptor();
  g_spare = fd;
}

void ReleaseSpareDescriptor() {
  if (g_spare < 0) return;
  (void)sys::Close(g_spare);  // a copy of a folder's descriptor: nothing to lose
  g_spare = -1;
}

}  // namespace posix

namespace sys {

Opened OpenInput(int file, std::string_view name, const OpenFiles& open) {
  // A bad name is a step on a name, not on the file.
  if (IsBadName(name) || HasWildcards(name)) return Refused(0, -1, Message::kBadFileName, 0);
  const posix::NameAt at = posix::Locate(name);
  if (at.folder < 0) return Failed(file, -1, at.error);
  // A link is followed, each one on the way checked: what it leads to is the input.
  std::vector<Identity> folders;
  const posix::NamedInput input = posix::OpenNamedInput(at.folder, at.base, &folders);
  const int fd = input.fd;
  if (fd >= 0) posix::RememberFoldersOf(file, std::move(folders));
  if (input.walk_error != 0) return Failed(file, -1, input.walk_error);
  // Only regular files are found: anything else is no longer the file that was.
  if (!S_ISREG(input.found.st_mode)) return Refused(file, -1, Message::kFileNotFound, ENOENT);
  if (fd < 0 && input.open_error == ELOOP) {
    return Refused(file, -1, Message::kFileNotFound, ENOENT);
  }
  if (input.open_error != 0) return Failed(file, fd, input.open_error);
  if (input.replaced) return Refused(file, fd, Message::kFileNotFound, ENOENT);
  const struct stat& st = input.st;
  const posix::ContentLook content = posix::LookAtContent(fd, st);
  if (content.content == posix::Content::kFailed) return Failed(file, fd, content.error);
  if (content.content == posix::Content::kMadeUp) {
    return Refused(file, fd, Message::kPathFileAccessError, EINVAL);
  }
  if (auto failure = RefuseOpenFile(file, fd, open)) {
    (void)Close(fd);
    return {kNoHandle, FileKind::kRegular, failure};
  }
  return {fd, FileKind::kRegular, std::nullopt};
}

Opened OpenOutput(int file, std::string_view name, const OpenFiles& open) {
  // A bad name is a step on a name, not on the file.
  if (IsBadName(name) || HasWildcards(name)) return Refused(0, -1, Message::kBadFileName, 0);
  const posix::NameAt at = posix::Locate(name, true);
  if (at.folder < 0) return Failed(file, -1, at.error);
  Look now;
  if (const int err = posix::LookAt(at, now); err != 0) return Failed(file, -1, err);
  posix::RememberFirstLook(name, now);
  const Look& first = *posix::FirstLook(name);
  // Another user's FIFO, device or link in a folder others may write: nothing written to it.
  if (now.refused || first.refused) {
    return Refused(file, -1, Message::kPathFileAccessError, EACCES);
  }
  Opened opened;
  if (first.deleted || first.kind == Look::Kind::kAbsent || first.kind == Look::Kind::kRegular) {
    // A name the run deleted, or where nothing was: created new or not at all.
    opened = CreateNew(file, at, now, open);
  } else if (first.kind == Look::Kind::kPipe || first.kind == Look::Kind::kDevice) {
    opened = OpenAsItIs(file, at, first);
  } else {
    return RefuseWhatIsThere(file, first.kind);  // a link, a folder, a socket: never written
  }
  if (opened.failure) return opened;
  if (auto failure = RefuseOpenFile(file, static_cast<int>(opened.handle), open)) {
    (void)Close(opened.handle);
    return {kNoHandle, FileKind::kRegular, failure};
  }
  return opened;
}

}  // namespace sys

}  // namespace zeb::platform
