// The batch's file services on POSIX: looks at names, inputs, output folders
// held open, and the new file of an output made unnamed in its folder (or, where the file system
// cannot, under a name of its own), flushed, and only then given the output's name. Inputs and
// folders are reached by the walk of platform/posix/folders.h, a part at a time; the folders of a
// run are in posix/batch_places.cpp.
#include "platform/batch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/batch_steps.h"
#include "platform/posix/file_rules.h"
#include "platform/posix/folders.h"
#include "platform/posix/internal.h"
#include "platform/posix/new_file.h"
#include "platform/system.h"

namespace zeb::platform::batch {

namespace {

using posix::Retry;
using steps::IdentityOf;
using steps::KindOf;
using steps::SystemProblem;

int Fd(std::intptr_t handle) {
  return static_cast<int>(handle);
}

void CloseQuietly(std::intptr_t& handle) {
  // Only descriptors through which nothing was written, or whose write already failed.
  if (handle >= 0) (void)sys::Close(handle);
  handle = -1;
}

}  // namespace

// ---- Names ---------------------------------------------------------------------------------

std::string_view PathSeparators() {
  return "/";
}

bool NamesMayHoldCarriageReturns() {
  return true;
}

Look LookAt(std::string_view name, bool follow) {
  const std::string path(name);
  struct stat st {};
  if (Retry([&] {
        return fstatat(AT_FDCWD, path.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    if (errno == ENOENT) return {};
    return {Kind::kAbsent, 0, errno};
  }
  return {KindOf(st.st_mode), static_cast<std::int64_t>(st.st_size), 0};
}

namespace {

// Opens the list of names `path` for reading without waiting, or returns -1 with errno set. The
// path is walked as an input's is, so that another user's link or FIFO in a folder others may
// write cannot choose the names; only the process's own descriptors (a shell's <(...) gives
// /dev/fd/N, whose link text names no file) are opened as they are.
int OpenNameList(const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (path.starts_with("/dev/fd/") || path.starts_with("/proc/self/fd/")) {
    return Retry([&] { return open(path.c_str(), kFlags); });
  }
  posix::Walked walked = posix::Walk(AT_FDCWD, path, true);
  const struct stat found = walked.st;
  int err = walked.error != 0 ? walked.error : walked.entry < 0 ? ENOENT : 0;
  int fd = -1;
  if (err == 0) {
    fd = Retry([&] { return openat(walked.folder, walked.base.c_str(), kFlags | O_NOFOLLOW); });
    if (fd < 0) err = errno;
  }
  posix::Release(walked);
  if (fd >= 0) {
    struct stat st {};
    const int looked = fstat(fd, &st) == 0 ? 0 : errno;
    if (looked != 0 || !posix::SameFile(st, found)) {
      err = looked != 0 ? looked : EACCES;  // put in the walked entry's place meanwhile
      std::intptr_t handle = fd;
      CloseQuietly(handle);
      fd = -1;
    }
  }
  errno = err;
  return fd;
}

}  // namespace

std::optional<Problem> ReadWholeFile(std::string_view name, std::string& text) {
  const bool standard_input = name == "-";
  const std::string path(name);
  // O_NONBLOCK: a FIFO with no writer yet is opened at once and waited for in ppoll() below,
  // where a signal stops the wait; a blocking open would be restarted after each signal.
  if (standard_input && posix::StandardInputWasClosed()) return SystemProblem(EBADF);
  const int fd = standard_input ? STDIN_FILENO : OpenNameList(path);
  if (fd < 0) return SystemProblem(errno);
  // Names that never end (a terminal, a pipe whose writer waits) must not keep the batch from
  // stopping: the signals are let in only while ppoll() waits for bytes, so that none can come
  // between the look at the signal and the wait. Before any job's thread is started.
  sigset_t stop, before;
  if (sigemptyset(&stop) != 0 || sigaddset(&stop, SIGINT) != 0 || sigaddset(&stop, SIGTERM) != 0 ||
      sigaddset(&stop, SIGHUP) != 0 || pthread_sigmask(SIG_BLOCK, &stop, &before) != 0) {
    std::abort();  // fails only for an invalid argument, which these are not
  }
  char buffer[65536];
  std::optional<Problem> problem;
  while (!problem) {
    if (StopSignal() != 0) {
      problem = SystemProblem(EINTR);
      break;
    }
    struct pollfd ready = {fd, POLLIN, 0};
    if (ppoll(&ready, 1, nullptr, &before) < 0) {
      if (errno != EINTR) problem = SystemProblem(errno);
      continue;
    }
    const sys::Transfer t = sys::ReadSome(fd, buffer, sizeof buffer);
    if (t.status == sys::Status::kEnd) break;
    if (t.status == sys::Status::kDone) {
      text.append(buffer, t.bytes);
    } else if (t.status != sys::Status::kWouldBlock) {
      problem = SystemProblem(t.error);
    }
  }
  if (pthread_sigmask(SIG_SETMASK, &before, nullptr) != 0) std::abort();
  if (!standard_input) {
    if (const int err = sys::Close(fd); err != 0 && !problem) problem = SystemProblem(err);
  }
  return problem;
}

// ---- Files ---------------------------------------------------------------------------------

Input::~Input() {
  CloseQuietly(handle_);
}

std::optional<Problem> Input::Open(std::string_view name) {
  // Opened as zeb opens its input: another user's link, FIFO or device in a folder others may
  // write is refused (EACCES), and only a regular file is opened at all.
  const posix::NamedInput input = posix::OpenNamedInput(AT_FDCWD, name, nullptr);
  handle_ = input.fd;
  if (input.walk_error != 0) return SystemProblem(input.walk_error);
  if (S_ISDIR(input.found.st_mode)) return Problem{Reason::kFolder, 0};
  if (!S_ISREG(input.found.st_mode)) return Problem{Reason::kNotRegular, 0};
  if (input.open_error != 0) return SystemProblem(input.open_error);
  // Put in the walked file's place meanwhile: not the file that was named.
  if (input.replaced) return Problem{Reason::kNotRegular, 0};
  return KeptInput::Keep(*this, input.fd, input.st);
}

Folder::~Folder() {
  CloseQuietly(handle_);
}

int Folder::Flush() const {
  if (Retry([&] { return fsync(Fd(handle_)); }) == 0) return 0;
  // A file system that cannot flush a folder keeps its entries its own way.
  return errno == EINVAL || errno == EROFS ? 0 : errno;
}

Replacement::~Replacement() {
  // Only after a failure that was reported already, or an exception.
  (void)Discard();
}

namespace {

// From this length on, a file's old output is looked at before it is converted.
constexpr std::int64_t kLookFirstFrom = std::int64_t{1} << 20;

// Looks at the old output `base` in the folder `at`: only a regular file that may be written may
// be there, and not the input `input` itself. `replaces`: one is there.
std::optional<Problem> LookAtOldOutput(int at, const std::string& base, const Identity& input,
                                       bool& replaces) {
  struct stat st {};
  if (Retry([&] { return fstatat(at, base.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    if (errno != ENOENT) return SystemProblem(errno);
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    const bool to_input = fstatat(at, base.c_str(), &target, 0) == 0 && IdentityOf(target) == input;
    return Problem{to_input ? Reason::kOutputIsInput : Reason::kOutputIsLink, 0};
  }
  if (S_ISDIR(st.st_mode)) return Problem{Reason::kFolder, 0};
  if (!S_ISREG(st.st_mode)) return Problem{Reason::kNotRegular, 0};
  if (IdentityOf(st) == input) return Problem{Reason::kOutputIsInput, 0};
  // An old output that may not be written is kept, as zeb keeps it.
  const posix::WriteLook rights = posix::LookAtWriteRights(at, base.c_str(), st);
  if (rights.no_write_bit || rights.error == EACCES || rights.error == EPERM) {
    return Problem{Reason::kReadOnly, 0};
  }
  if (rights.error != 0 && rights.error != ENOENT) return SystemProblem(rights.error);
  replaces = rights.error == 0;
  return std::nullopt;
}

}  // namespace

std::optional<Problem> Replacement::Begin(const Folder& folder, std::string_view base,
                                          const Input& input) {
  const int at = Fd(folder.handle());
  base_ = base;
  int err = 0;
  const int fd = posix::CreateNewFile(at, base_, unnamed_, temporary_, err);
  if (fd < 0) return SystemProblem(err);
  folder_ = &folder;
  handle_ = fd;
  // An unnamed new file is linked to the output's name only where no entry is (linkat never
  // replaces one): the old output of a small file is looked at only when one is found there
  // (PutInPlace). A large file's is looked at first, so that a refusal does not wait for its
  // whole conversion.
  input_ = input.identity();
  if (!unnamed_ || input.length() >= kLookFirstFrom) {
    if (auto problem = LookAtOldOutput(at, base_, input_, replaces_)) return problem;
  }
  struct stat created {};
  if (fstat(fd, &created) != 0) return SystemProblem(errno);
  const posix::Rights rights{static_cast<mode_t>(input.shared_rights()),
                             static_cast<gid_t>(input.group())};
  err = posix::WidenRights(fd, created, &rights, 1);
  if (err != 0) return SystemProblem(err);
  return std::nullopt;
}

std::optional<Problem> Replacement::Commit() {
  if (const int err = sys::FlushToDisk(handle_); err != 0) return SystemProblem(err);
  if (auto problem = PutInPlace()) return problem;
  if (const int err = folder_->Flush(); err != 0) return SystemProblem(err);
  return std::nullopt;
}

std::optional<Problem> Replacement::PutInPlace() {
  const int at = Fd(folder_->handle());
  const auto rename = [&] {
    if (Retry([&] { return renameat(at, temporary_.c_str(), at, base_.c_str()); }) != 0) {
      return errno;
    }
    temporary_.clear();  // the output now
    return 0;
  };
  bool in_place = false;  // the new file has the output's name
  if (unnamed_) {
    // Named, and renamed over the old output, while it is still open: the moment it has a name
    // of its own is as short as it can be. Its bytes were on the disk before it had a name.
    int err = posix::NameNewFile(Fd(handle_), at, base_, replaces_, temporary_, in_place);
    if (err == EEXIST && !replaces_) {
      // Taken (by an old output, or by something put there since the look): looked at before
      // the new file gets a name of its own, which a kill would leave behind.
      if (auto problem = LookAtOldOutput(at, base_, input_, replaces_)) return problem;
      err = posix::NameNewFile(Fd(handle_), at, base_, true, temporary_, in_place);
    }
    if (err != 0) return SystemProblem(err);
    unnamed_ = false;  // named: the output now, or a name of its own that Discard() removes
    if (!in_place && (err = rename()) != 0) return SystemProblem(err);
    in_place = true;
  }
  const std::intptr_t handle = handle_;
  handle_ = -1;
  if (const int err = sys::Close(handle); err != 0) return SystemProblem(err);
  // A named new file is renamed only once it is closed: some file systems (NFS) tell of a
  // failed write only at the close.
  if (!in_place) {
    if (const int err = rename(); err != 0) return SystemProblem(err);
  }
  return std::nullopt;
}

bool KeepsInMemory(const Folder& folder) {
  struct statfs fs {};
  if (Retry([&] { return fstatfs(Fd(folder.handle()), &fs); }) != 0) return false;
  // The magic numbers are 32 bits, in a field whose type and sign differ between systems.
  const auto type = static_cast<std::uint32_t>(fs.f_type);
  return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

void FlushTogether(const std::vector<Replacement*>& files,
                   std::vector<std::optional<Problem>>& problems) {
  // Cleared for the run once the system or a file system has no such flush.
  static std::atomic<bool> whole_flush{true};
  problems.assign(files.size(), std::nullopt);
  std::vector<dev_t> flushed;  // the file systems flushed whole
  for (std::size_t i = 0; i < files.size() && whole_flush.load(std::memory_order_relaxed); ++i) {
    const dev_t device = static_cast<dev_t>(files[i]->folder_->identity().device);
    if (std::find(flushed.begin(), flushed.end(), device) != flushed.end()) continue;
    if (Retry([&] { return syncfs(Fd(files[i]->handle_)); }) == 0) {
      flushed.push_back(device);
    } else if (errno == ENOSYS || errno == EOPNOTSUPP || errno == ENOTSUP || errno == EPERM) {
      whole_flush.store(false, std::memory_order_relaxed);
    }
    // Any other error of the whole flush is some file's of that file system: each file's own
    // flush below reports its own.
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (const int err = sys::FlushToDisk(files[i]->handle_); err != 0) {
      problems[i] = SystemProblem(err);
    }
  }
}

std::optional<Problem> Replacement::Discard() {
  // An unnamed new file is gone with its descriptor.
  CloseQuietly(handle_);
  if (folder_ == nullptr || temporary_.empty()) return std::nullopt;
  // The new file's name is this run's own: nothing else can be lost with it.
  const int removed = unlinkat(Fd(folder_->handle()), temporary_.c_str(), 0);
  temporary_.clear();
  if (removed != 0 && errno != ENOENT) return SystemProblem(errno);
  return std::nullopt;
}

}  // namespace zeb::platform::batch
