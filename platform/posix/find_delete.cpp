// Finding and deleting files on POSIX, each step made in the name's folder as it was at the
// first look: regular files only, by the program's own name rules; an old output that is no
// file of its own (a link), open here, locked by another run or not to be written is kept; and
// the old output's space, freed by a thread of its own while the conversion runs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/error_map.h"
#include "platform/names.h"
#include "platform/posix/file_rules.h"
#include "platform/posix/folders.h"
#include "platform/posix/internal.h"
#include "platform/system.h"

namespace zeb::platform {

namespace {

using posix::Look;
using posix::NameAt;
using posix::Retry;
using posix::SameFile;
using sys::Failure;

std::optional<Failure> CheckName(Operation operation, std::string_view name,
                                 bool wildcards_allowed) {
  if (IsBadName(name) || (!wildcards_allowed && HasWildcards(name))) {
    return Failure{Message::kBadFileName, operation, 0, 0};
  }
  return std::nullopt;
}

// A look that found nothing there: a missing name or folder, or a link that leads nowhere.
bool IsNothingThere(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

// The first regular file in the folder `at.folder` whose name matches `pattern`, in name
// order, so that the answer does not depend on the folder's layout.
sys::Found FindByPattern(const NameAt& at, const std::string& pattern) {
  const int fd = Retry([&] { return openat(at.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {{}, Failure{MessageFor(Operation::kFindFile, errno), Operation::kFindFile, 0, errno}};
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    (void)sys::Close(fd);  // a folder read from: nothing to lose
    return {{}, Failure{MessageFor(Operation::kFindFile, err), Operation::kFindFile, 0, err}};
  }
  std::string best;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !MatchesPattern(pattern, name)) continue;
    if (!best.empty() && name >= best) continue;
    // A link is followed, unless it is another user's in a folder others may write: what it
    // leads to is what is found.
    posix::Walked walked = posix::Walk(dirfd(dir), name, true);
    const bool regular = walked.entry >= 0 && S_ISREG(walked.st.st_mode);
    const int walk_error = walked.error;
    posix::Release(walked);
    if (regular) {
      best = name;
    } else if (walk_error != 0 && !IsNothingThere(walk_error) && walk_error != EACCES) {
      err = walk_error;
      break;
    }
  }
  if (closedir(dir) != 0 && err == 0) err = errno;
  if (err != 0) {
    return {{}, Failure{MessageFor(Operation::kFindFile, err), Operation::kFindFile, 0, err}};
  }
  return {best, std::nullopt};
}

// ---- The old output's close --------------------------------------------------------------

// The old output, its name removed, is closed by a thread of its own while the conversion runs:
// the file system frees its blocks in that last close, which takes long for a large file. A
// write that finds the volume full waits for it once and tries again.
struct OldOutput {
  std::mutex mutex;
  std::condition_variable freed;
  bool closing = false;            // the thread has not yet closed it
  std::thread* thread = nullptr;   // never destroyed at exit: joined by JoinOldOutput()
  std::atomic<bool> retry{false};  // a full volume may still get the old file's space back
};

OldOutput& Old() {
  static OldOutput* const old = new OldOutput;  // outlives every exit path
  return *old;
}

// Waits for the background close to finish. Safe to call more than once, from the main thread.
void JoinOldOutput() {
  OldOutput& old = Old();
  if (old.thread == nullptr) return;
  old.thread->join();
  delete old.thread;
  old.thread = nullptr;
}

// An old output smaller than this is closed at once: freeing its few pages costs less than
// starting a thread (measured: a thread to close a 5-byte file was most of a tiny run's cost).
constexpr off_t kCloseInBackgroundFrom = off_t{1} << 20;

// Closes `fd`, the old output of `size` bytes whose name is gone, from a thread that takes no
// signals when it is large; here when it is small or no thread can be had. Nothing was written
// through the descriptor, so its close cannot lose data and its result changes nothing.
void CloseOldOutput(int fd, off_t size) {
  if (size < kCloseInBackgroundFrom) {
    (void)sys::Close(fd);
    return;
  }
  OldOutput& old = Old();
  JoinOldOutput();
  {
    std::lock_guard lock(old.mutex);
    old.closing = true;
  }
  static const bool joined_at_exit = std::atexit(JoinOldOutput) == 0;
  bool started = false;
  if (joined_at_exit) {
    try {
      old.thread = new std::thread([fd] {
        void* const thread_start = sys::StartThread();
        (void)sys::Close(fd);
        OldOutput& o = Old();
        {
          std::lock_guard lock(o.mutex);
          o.closing = false;
          o.freed.notify_all();
        }
        sys::EndThread(thread_start);
      });
      started = true;
    } catch (const std::system_error&) {
      // No thread to be had: closed here instead.
    } catch (const std::bad_alloc&) {
    }
  }
  if (started) {
    old.retry = true;
    return;
  }
  (void)sys::Close(fd);
  std::lock_guard lock(old.mutex);
  old.closing = false;
}

// A failed step of the delete, the old file kept.
Failure DeleteFailure(int err, int file = 0) {
  return {MessageFor(Operation::kDeleteFile, err), Operation::kDeleteFile, file, err};
}

Failure Refusal(int err) {
  return {Message::kPathFileAccessError, Operation::kDeleteFile, 0, err};
}

}  // namespace

namespace posix {

int OpenFileThatIs(const sys::OpenFiles& open, const struct stat& file, int& error) {
  for (int number = 1; number <= 2; ++number) {
    if (open.handle[number] == sys::kNoHandle) continue;
    struct stat st {};
    if (fstat(static_cast<int>(open.handle[number]), &st) != 0) {
      error = errno;
      return number;
    }
    if (SameFile(st, file)) return number;
  }
  return 0;
}

}  // namespace posix

namespace sys {

Found FindFile(std::string_view name) {
  if (auto bad = CheckName(Operation::kFindFile, name, true)) return {{}, bad};
  const std::string text = name.empty() ? std::string("*") : std::string(name);
  const NameAt at = posix::Locate(text);
  if (at.folder < 0) {
    // A missing folder, or a dangling link on the way: nothing there to find.
    if (IsNothingThere(at.error)) return {};
    return {{},
            Failure{MessageFor(Operation::kFindFile, at.error), Operation::kFindFile, 0, at.error}};
  }
  if (HasWildcards(at.base)) return FindByPattern(at, at.base);
  Look look;
  if (const int err = posix::LookAt(at, look); err != 0) {
    return {{}, Failure{MessageFor(Operation::kFindFile, err), Operation::kFindFile, 0, err}};
  }
  posix::RememberFirstLook(name, look);
  if (look.kind == Look::Kind::kRegular) return {at.base, std::nullopt};
  if (look.kind != Look::Kind::kLink) return {};
  // A link is followed, each link on the way checked: what it leads to is what is found.
  posix::Walked walked = posix::Walk(at.folder, at.base, true);
  const bool regular = walked.entry >= 0 && S_ISREG(walked.st.st_mode);
  const int err = walked.error;
  posix::Release(walked);
  if (err == 0 || IsNothingThere(err)) return {regular ? at.base : std::string(), std::nullopt};
  return {{}, Failure{MessageFor(Operation::kFindFile, err), Operation::kFindFile, 0, err}};
}

// Each step that finds the name gone (another program removed it) ends the delete with no
// failure: what it was for is done, and the output is then created new.
std::optional<Failure> DeleteFile(std::string_view name, const OpenFiles& open) {
  if (auto bad = CheckName(Operation::kDeleteFile, name, false)) return bad;
  // The empty name names no file of its own.
  if (name.empty()) return DeleteFailure(ENOENT);
  const NameAt at = posix::Locate(name, true);
  if (at.folder < 0) {
    if (at.error == ENOENT) return std::nullopt;
    return DeleteFailure(at.error);
  }
  const char* base = at.base.c_str();
  const auto gone = [&name]() -> std::optional<Failure> {
    posix::MarkDeleted(name);
    return std::nullopt;
  };
  struct stat named {};
  if (Retry([&] { return fstatat(at.folder, base, &named, AT_SYMLINK_NOFOLLOW); }) != 0) {
    if (errno == ENOENT) return gone();
    return DeleteFailure(errno);
  }
  int err = 0;
  const auto open_here = [&](const struct stat& st) -> std::optional<Failure> {
    const int file = posix::OpenFileThatIs(open, st, err);
    if (file == 0) return std::nullopt;
    if (err != 0) return DeleteFailure(err, file);
    return Failure{Message::kFileAlreadyOpen, Operation::kDeleteFile, file, 0};
  };
  if (S_ISLNK(named.st_mode)) {
    // A link is never deleted: the output is no file of its own but the link's target's name.
    // One that leads to a file open here says so first.
    posix::Walked target = posix::Walk(at.folder, at.base, true);
    const std::optional<Failure> failure =
        target.entry >= 0 ? open_here(target.st) : std::optional<Failure>();
    posix::Release(target);
    return failure ? failure : Refusal(ELOOP);
  }
  if (!S_ISREG(named.st_mode)) return Refusal(S_ISDIR(named.st_mode) ? EISDIR : EINVAL);
  if (auto failure = open_here(named)) return failure;
  // The input seen through an overlay's layers shows another device: what is known of the
  // folders each lies in says whether they may be one file.
  if (const int file = posix::OpenFileSeenThroughAnOverlay(open, at.folder); file != 0) {
    return Failure{Message::kFileAlreadyOpen, Operation::kDeleteFile, file, 0};
  }
  // A file that may not be written is kept as it is.
  const posix::WriteLook rights = posix::LookAtWriteRights(at.folder, base, named);
  if (rights.no_write_bit) return Refusal(EACCES);
  if (rights.error == ENOENT) return gone();
  if (rights.error != 0) return DeleteFailure(rights.error);
  // The old file is opened to see that no other program holds it locked (another run writing
  // it), and kept open so that its space is freed in the background. One this user may not
  // read is opened for writing instead, which writes nothing and shortens nothing; one that
  // cannot be opened at all (a chmod since the check) is deleted plainly, its space freed here.
  const auto open_old = [&](int access) {
    return Retry([&] {
      return openat(at.folder, base, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    });
  };
  int old = open_old(O_RDONLY);
  if (old < 0 && (errno == EACCES || errno == EPERM)) old = open_old(O_WRONLY);
  if (old < 0 && errno != EACCES && errno != EPERM) {
    if (errno == ENOENT) return gone();
    if (errno == ELOOP) return Refusal(ELOOP);  // swapped for a link since it was looked at
    return DeleteFailure(errno);
  }
  int spare = -1;
  if (old >= 0) {
    struct stat opened {};
    if (fstat(old, &opened) != 0) {
      err = errno;
    } else if (!S_ISREG(opened.st_mode) || !SameFile(opened, named)) {
      err = EBUSY;  // replaced since it was looked at
    } else {
      err = posix::LockAgainstOtherRuns(old);  // EWOULDBLOCK: another run writes it
    }
  }
  // A descriptor for the new file, had before the old one is gone: with too few, the old file
  // is kept and the report says so.
  if (err == 0 && (spare = fcntl(at.folder, F_DUPFD_CLOEXEC, 0)) < 0) err = errno;
  if (err == 0 && Retry([&] { return unlinkat(at.folder, base, 0); }) != 0) err = errno;
  if (err != 0) {
    // The first error is the one reported; these descriptors carried no data.
    if (spare >= 0) (void)Close(spare);
    if (old >= 0) (void)Close(old);
    if (err == ENOENT) return gone();
    return DeleteFailure(err);
  }
  posix::KeepSpareDescriptor(spare);
  posix::MarkDeleted(name);
  if (old >= 0) CloseOldOutput(old, named.st_size);
  return std::nullopt;
}

bool AwaitFreedSpace(int error) {
  OldOutput& old = Old();
  if (error != ENOSPC || !old.retry.exchange(false)) return false;
  std::unique_lock lock(old.mutex);
  old.freed.wait(lock, [&] { return !old.closing; });
  return true;
}

}  // namespace sys

}  // namespace zeb::platform
