// The folders of a run on POSIX: each reached by openat() from its parent's descriptor (a listed
// folder without following a link), from its child's by "..", or by the walk of its path
// (platform/posix/folders.h), and checked by device and inode; the inputs that -r listed opened
// the same way from their folder's descriptor; output folders made and held.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/batch.h"
#include "platform/posix/batch_steps.h"
#include "platform/posix/file_rules.h"
#include "platform/posix/folders.h"
#include "platform/posix/internal.h"
#include "platform/system.h"

namespace zeb::platform::batch {

namespace {

using posix::Retry;
using steps::IdentityOf;
using steps::KindOf;
using steps::SystemProblem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;

// The problem of a walk that stopped.
Problem WalkProblem(const posix::Walked& walked) {
  return walked.steered ? Problem{Reason::kOthersLink, 0} : SystemProblem(walked.error);
}

// The folder at the end of `walked` (an O_PATH descriptor), opened for reading: its entries can
// be listed, it can be flushed, and the *at() calls work through it. Releases the walk.
std::optional<Problem> ReadableFolder(posix::Walked& walked, int& fd) {
  std::optional<Problem> problem;
  if (walked.error != 0) {
    problem = WalkProblem(walked);
  } else if (walked.entry < 0) {
    problem = SystemProblem(ENOENT);
  } else if (!S_ISDIR(walked.st.st_mode)) {
    problem = SystemProblem(ENOTDIR);
  } else {
    fd = Retry([&] { return openat(walked.entry, ".", kFolderFlags); });
    if (fd < 0) problem = SystemProblem(errno);
  }
  posix::Release(walked);  // O_PATH descriptors: nothing to lose
  return problem;
}

// The folder `name` in the folder `at` (or the path `name` when `at` is AT_FDCWD), walked as an
// input's or an output's way is, its missing parts made when `make`. One that another run makes
// at the same moment is taken as it is.
std::optional<Problem> OpenWalked(int at, const std::string& name, bool output, bool make,
                                  int& fd) {
  if (make) {
    for (std::size_t end = name.find('/', 1);; end = name.find('/', end + 1)) {
      posix::Walked walked = posix::Walk(at, name.substr(0, end), true, output);
      std::optional<Problem> problem;
      if (walked.error != 0) {
        problem = WalkProblem(walked);
      } else if (walked.entry < 0 &&
                 Retry([&] { return mkdirat(walked.folder, walked.base.c_str(), 0777); }) != 0 &&
                 errno != EEXIST) {
        problem = SystemProblem(errno);
      }
      posix::Release(walked);
      if (problem) return problem;
      if (end == std::string::npos) break;
    }
  }
  posix::Walked walked = posix::Walk(at, name, true, output);
  return ReadableFolder(walked, fd);
}

// Checks the folder opened as `fd` against `identity`, or learns it, and looks at its file
// system (`plain`: it makes up no file as it is read). Closes `fd` when it is not the folder.
std::optional<Problem> Check(int fd, bool& known, Identity& identity, bool& plain) {
  struct stat st {};
  int err = fstat(fd, &st) == 0 ? 0 : errno;
  if (err == 0 && known && IdentityOf(st) != identity) err = -1;
  if (err != 0) {
    (void)sys::Close(fd);  // a folder opened only for reading: nothing to lose
    return err < 0 ? Problem{Reason::kReplaced, 0} : SystemProblem(err);
  }
  identity = IdentityOf(st);
  known = true;
  // The folder held open keeps its file system mounted: its device number names no other.
  plain = posix::LookAtFileSystem(fd).content == posix::Content::kTrusted;
  return std::nullopt;
}

}  // namespace

std::size_t RoomForDescriptors() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;  // not reached: a valid resource
  if (limit.rlim_cur < limit.rlim_max && limit.rlim_max != RLIM_INFINITY) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;  // else the limit as it was
  }
  const std::size_t most = limit.rlim_cur == RLIM_INFINITY
                               ? std::size_t{1} << 20
                               : static_cast<std::size_t>(limit.rlim_cur);
  // The descriptors open now: those listed by the system, else those found up to a bound.
  std::size_t open = 0;
  if (DIR* const fds = opendir("/proc/self/fd")) {
    // A listing cut short by a failure counts fewer: the spare descriptors of the budget cover it.
    while (const dirent* entry = readdir(fds)) {
      if (entry->d_name[0] != '.') ++open;
    }
    (void)closedir(fds);   // read only: nothing to lose
    if (open > 0) --open;  // the listing's own
  } else {
    for (int fd = 0; fd < static_cast<int>(std::min<std::size_t>(most, 4096)); ++fd) {
      if (fcntl(fd, F_GETFD) >= 0) ++open;
    }
  }
  return most > open ? most - open : 0;
}

std::optional<Problem> Places::OpenRoot(Index place, std::intptr_t& handle) {
  Node& node = nodes_[place];
  int fd = -1;
  const std::string path = node.name.empty() ? std::string(".") : node.name;
  if (auto problem = OpenWalked(AT_FDCWD, path, node.output, node.make, fd)) return problem;
  if (auto problem = Check(fd, node.known, node.identity, node.plain)) return problem;
  handle = fd;
  return std::nullopt;
}

std::optional<Problem> Places::OpenFromParent(Index place, std::intptr_t parent,
                                              std::intptr_t& handle) {
  Node& node = nodes_[place];
  int fd = -1;
  if (node.output) {
    // A folder of an output's way: a link there is followed by the rules of the walk.
    if (auto problem = OpenWalked(static_cast<int>(parent), node.name, true, node.make, fd)) {
      return problem;
    }
  } else {
    // A folder that a listing found: that entry itself, never what a link put there leads to.
    fd = Retry([&] {
      return openat(static_cast<int>(parent), node.name.c_str(), kFolderFlags | O_NOFOLLOW);
    });
    // A link or a file in its place since (ENOTDIR: what O_DIRECTORY finds for either).
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) return Problem{Reason::kReplaced, 0};
    if (fd < 0) return SystemProblem(errno);
  }
  if (auto problem = Check(fd, node.known, node.identity, node.plain)) return problem;
  handle = fd;
  return std::nullopt;
}

std::optional<Problem> Places::OpenFromChild(Index place, std::intptr_t child,
                                             std::intptr_t& handle) {
  Node& node = nodes_[place];
  if (!node.known) return SystemProblem(ENOENT);  // never reached: only the way down finds it
  const int fd = Retry([&] { return openat(static_cast<int>(child), "..", kFolderFlags); });
  if (fd < 0) return SystemProblem(errno);
  if (auto problem = Check(fd, node.known, node.identity, node.plain)) return problem;
  handle = fd;
  return std::nullopt;
}

std::optional<Problem> Places::Duplicate(Index place, std::intptr_t& handle) {
  std::lock_guard lock(mutex_);
  std::intptr_t held = -1;
  if (auto problem = Reach(place, held)) return problem;
  const int fd = fcntl(static_cast<int>(held), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return SystemProblem(errno);
  handle = fd;
  return std::nullopt;
}

std::optional<Problem> Places::List(Index place, std::vector<Found>& entries) {
  std::intptr_t handle = -1;
  if (auto problem = Duplicate(place, handle)) return problem;
  const int fd = static_cast<int>(handle);
  // Read from the start, whatever another reader of the same description did.
  if (lseek(fd, 0, SEEK_SET) < 0) {
    const int err = errno;
    (void)sys::Close(fd);
    return SystemProblem(err);
  }
  DIR* const folder = fdopendir(fd);
  if (folder == nullptr) {
    const int err = errno;
    (void)sys::Close(fd);
    return SystemProblem(err);
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(folder);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Found found;
    found.name = name;
    found.kind = entry->d_type == DT_REG   ? Kind::kRegular
                 : entry->d_type == DT_DIR ? Kind::kFolder
                 : entry->d_type == DT_LNK ? Kind::kLink
                                           : Kind::kOther;
    if (entry->d_type == DT_REG || entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (Retry([&] { return fstatat(dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW); }) !=
          0) {
        if (errno == ENOENT) continue;  // removed since it was read
        err = errno;
        break;
      }
      found.kind = KindOf(st.st_mode);
      found.identity = IdentityOf(st);
      found.size = static_cast<std::int64_t>(st.st_size);
    }
    entries.push_back(std::move(found));
  }
  // A folder opened only for reading: its close cannot lose anything.
  (void)closedir(folder);
  if (err != 0) return SystemProblem(err);
  return std::nullopt;
}

std::optional<Problem> Places::Look(Index place, std::string_view base, Found& found) {
  Lent lent;
  if (auto problem = Borrow(place, lent)) return problem;
  const std::string name(base);
  struct stat st {};
  const int looked = Retry([&] {
    return fstatat(static_cast<int>(lent.handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  });
  const int err = errno;
  Return(place);
  if (looked != 0) return SystemProblem(err);
  found.name = name;
  found.kind = KindOf(st.st_mode);
  found.identity = IdentityOf(st);
  found.size = static_cast<std::int64_t>(st.st_size);
  return std::nullopt;
}

std::optional<Problem> Input::Open(Places& places, Places::Index folder, std::string_view base,
                                   const Identity& listed) {
  Places::Lent lent;
  if (auto problem = places.Borrow(folder, lent)) return problem;
  const std::string name(base);
  // O_NOFOLLOW: a link put in the listed file's place is not followed; O_NONBLOCK: a FIFO is
  // not waited on.
  const int fd = Retry([&] {
    return openat(static_cast<int>(lent.handle), name.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  });
  const int open_error = errno;
  places.Return(folder);
  if (fd < 0)
    return open_error == ELOOP ? Problem{Reason::kReplaced, 0} : SystemProblem(open_error);
  handle_ = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) return SystemProblem(errno);
  if (!S_ISREG(st.st_mode) || IdentityOf(st) != listed) return Problem{Reason::kReplaced, 0};
  // A file of the folder's own file system (not one mounted on it) needs no look at its own.
  const bool plain = lent.plain && static_cast<std::uint64_t>(st.st_dev) == lent.identity.device;
  return KeptInput::Keep(*this, fd, st, plain);
}

std::optional<Problem> Folder::Open(std::string_view name, bool make) {
  int fd = -1;
  const std::string path(name.empty() ? std::string_view(".") : name);
  if (auto problem = OpenWalked(AT_FDCWD, path, true, make, fd)) return problem;
  handle_ = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) return SystemProblem(errno);
  identity_ = IdentityOf(st);
  return std::nullopt;
}

std::optional<Problem> Folder::Open(Places& places, Places::Index place) {
  if (auto problem = places.Duplicate(place, handle_)) return problem;
  struct stat st {};
  if (fstat(static_cast<int>(handle_), &st) != 0) return SystemProblem(errno);
  identity_ = IdentityOf(st);
  return std::nullopt;
}

}  // namespace zeb::platform::batch
