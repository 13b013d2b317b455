#include "platform/posix/folders.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/first_looks.h"
#include "platform/posix/internal.h"

namespace zeb::platform::posix {

namespace {

struct OpenFolder {
  std::string path;
  bool output = false;  // reached by the rule of an output's way
  int fd = -1;
};

// Two names are one name when their bytes are the same.
bool SameName(std::string_view a, std::string_view b) {
  return a == b;
}

struct Looks {
  OpenFolder folder;
  FirstLooks<char, Look, SameName> first;
};

Looks& State() {
  static Looks* const looks = new Looks;
  return *looks;
}

// A descriptor owned here, closed when it goes out of scope. Only O_PATH descriptors are kept
// in one: their close loses nothing.
class PathFd {
 public:
  explicit PathFd(int fd = -1) : fd_(fd) {}
  ~PathFd() { Reset(); }
  PathFd(const PathFd&) = delete;
  PathFd& operator=(const PathFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) (void)sys::Close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

int OpenPath(int folder, const char* name) {
  return Retry([&] { return openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); });
}

// One part of a path still to walk, or (`name` empty) a check to make once the parts a link
// of `owner`'s led to are walked: that she owns or may write the folder reached.
struct Part {
  std::string name;
  uid_t owner = 0;
};

// Puts the parts of `path` on `parts` so that its first part is taken next (the parts are
// taken from the back). A path ending in "/" ends in "." (the folder itself).
void PushParts(std::string_view path, std::vector<Part>& parts) {
  std::vector<Part> mine;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) mine.push_back({std::string(path.substr(at, slash - at))});
    at = slash + 1;
  }
  if (!path.empty() && path.back() == '/') mine.push_back({"."});
  parts.insert(parts.end(), std::make_move_iterator(mine.rbegin()),
               std::make_move_iterator(mine.rend()));
}

// True when no name is left among `parts`, only checks.
bool OnlyChecks(const std::vector<Part>& parts) {
  return std::all_of(parts.begin(), parts.end(), [](const Part& p) { return p.name.empty(); });
}

// True when every check left on `parts` lets its link's owner into `folder`.
bool ChecksPass(const std::vector<Part>& parts, const struct stat& folder) {
  return std::all_of(parts.begin(), parts.end(), [&](const Part& p) {
    return !p.name.empty() || OwnsOrMayWrite(p.owner, folder);
  });
}

// The text of the link open as `link` (O_PATH|O_NOFOLLOW), or the error number.
int ReadLink(int link, std::string& target) {
  char buffer[PATH_MAX];
  const ssize_t n = readlinkat(link, "", buffer, sizeof buffer);
  if (n < 0) return errno;
  if (static_cast<std::size_t>(n) == sizeof buffer) return ENAMETOOLONG;
  target.assign(buffer, static_cast<std::size_t>(n));
  return target.empty() ? ENOENT : 0;
}

Walked Failed(int err) {
  Walked walked;
  walked.error = err;
  return walked;
}

// A walk stopped by another user's link that leads where she could not write.
Walked Refused() {
  Walked walked = Failed(EACCES);
  walked.steered = true;
  return walked;
}

}  // namespace

bool IsOthersEntryInSharedFolder(const struct stat& folder, const struct stat& entry) {
  const mode_t mode = folder.st_mode;
  const bool shared = (mode & S_IWOTH) != 0 || ((mode & S_IWGRP) != 0 && (mode & S_ISVTX) != 0);
  if (!shared) return false;
  const bool steers = S_ISFIFO(entry.st_mode) || S_ISCHR(entry.st_mode) || S_ISBLK(entry.st_mode) ||
                      S_ISLNK(entry.st_mode);
  if (!steers) return false;
  return entry.st_uid != geteuid() && entry.st_uid != 0 && entry.st_uid != folder.st_uid;
}

int CheckEntry(int folder, const char* name) {
  struct stat dir {
  }, entry{};
  if (fstat(folder, &dir) != 0) return errno;
  if (Retry([&] { return fstatat(folder, name, &entry, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  return IsOthersEntryInSharedFolder(dir, entry) ? EACCES : 0;
}

Walked Walk(int start, std::string_view path, bool follow_last, bool output) {
  if (path.empty()) return Failed(ENOENT);
  const auto open_folder = [](int from, const char* name) {
    return Retry([&] { return openat(from, name, O_PATH | O_DIRECTORY | O_CLOEXEC); });
  };
  PathFd folder(path.front() == '/' ? open_folder(AT_FDCWD, "/") : open_folder(start, "."));
  // A part right under "/" is opened by its full name ("/tmp"), not in the descriptor of "/":
  // the same on a plain system, and under an emulator whose "/" alone is its own system root
  // (qemu -L) it is still the file the name means.
  bool at_root = path.front() == '/';
  if (folder.get() < 0) return Failed(errno);
  struct stat folder_st {};
  if (fstat(folder.get(), &folder_st) != 0) return Failed(errno);
  std::vector<Part> parts;
  PushParts(path, parts);
  if (parts.empty()) parts.push_back({"."});  // "/" names the root folder itself
  const uid_t caller = geteuid();
  int links = 0;
  while (!parts.empty()) {
    const Part part = std::move(parts.back());
    parts.pop_back();
    if (part.name.empty()) {
      // The parts the link led to are walked: the folder reached is where it leads.
      if (!OwnsOrMayWrite(part.owner, folder_st)) return Refused();
      continue;
    }
    const bool last = OnlyChecks(parts);
    if (part.name == "." && !last) continue;
    PathFd entry(at_root ? OpenPath(AT_FDCWD, ("/" + part.name).c_str())
                         : OpenPath(folder.get(), part.name.c_str()));
    at_root = false;
    struct stat st {};
    if (entry.get() < 0) {
      if (errno != ENOENT || !last) return Failed(errno);
    } else if (fstat(entry.get(), &st) != 0) {
      return Failed(errno);
    } else if (IsOthersEntryInSharedFolder(folder_st, st)) {
      return Failed(EACCES);
    } else if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      if (++links > kMaxLinks) return Failed(ELOOP);
      std::string target;
      if (const int err = ReadLink(entry.get(), target); err != 0) return Failed(err);
      // On an output's way, a link of neither the caller nor root leads only where its owner
      // could have written herself.
      if (output && st.st_uid != caller && st.st_uid != 0) parts.push_back({"", st.st_uid});
      PushParts(target, parts);
      if (target.front() == '/') {
        at_root = true;
        folder.Reset(open_folder(AT_FDCWD, "/"));
        if (folder.get() < 0 || fstat(folder.get(), &folder_st) != 0) return Failed(errno);
      }
      continue;
    }
    if (last) {
      // A link that led to this last part leads into it when it is a folder, else into its folder.
      const bool into_entry = entry.get() >= 0 && S_ISDIR(st.st_mode);
      if (!ChecksPass(parts, into_entry ? st : folder_st)) return Refused();
      Walked walked;
      walked.folder = folder.release();
      walked.entry = entry.release();
      walked.base = part.name;
      walked.st = st;
      return walked;
    }
    if (!S_ISDIR(st.st_mode)) return Failed(ENOTDIR);
    folder.Reset(entry.release());
    folder_st = st;
  }
  return Failed(ENOENT);  // not reached: the last part returns
}

void Release(Walked& walked) {
  for (int* fd : {&walked.folder, &walked.entry}) {
    if (*fd >= 0) (void)sys::Close(*fd);  // O_PATH descriptors: nothing to lose
    *fd = -1;
  }
}

int OpenFolderPath(int start, std::string_view path, int& error, bool output) {
  Walked walked = Walk(start, path, true, output);
  error = walked.error;
  if (error == 0 && walked.entry < 0) error = ENOENT;
  if (error == 0 && !S_ISDIR(walked.st.st_mode)) error = ENOTDIR;
  if (error != 0) {
    Release(walked);
    return -1;
  }
  const int fd = std::exchange(walked.entry, -1);
  Release(walked);
  return fd;
}

NameAt Locate(std::string_view name, bool output) {
  // The folder part ("." when there is none) and the last part ("." for a name ending in "/",
  // which names the folder itself).
  std::string_view folder_part = ".", base_part = name;
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    folder_part = slash == 0 ? std::string_view("/") : name.substr(0, slash);
    base_part = name.substr(slash + 1);
    if (base_part.empty()) base_part = ".";
  }
  const std::string folder(folder_part);
  std::string base(base_part);
  OpenFolder& open_folder = State().folder;
  // A folder reached by the rules of an output's way serves an input's too, never the other way.
  if (open_folder.fd < 0 || open_folder.path != folder || (output && !open_folder.output)) {
    // O_PATH: the folder is only a place to look up names in; no right to read it is needed.
    int err = 0;
    const int fd = OpenFolderPath(AT_FDCWD, folder, err, output);
    if (fd < 0) return {-1, std::move(base), err};
    struct stat kept {
    }, reached{};
    if (open_folder.fd >= 0 && open_folder.path == folder && fstat(open_folder.fd, &kept) == 0 &&
        fstat(fd, &reached) == 0 && SameFile(kept, reached)) {
      // The same folder by the stricter rules: the one held since the first look stays.
      (void)sys::Close(fd);  // an O_PATH descriptor: no data
      open_folder.output = true;
    } else {
      if (open_folder.fd >= 0) (void)sys::Close(open_folder.fd);  // an O_PATH descriptor
      open_folder = {folder, output, fd};
    }
  }
  return {open_folder.fd, std::move(base), 0};
}

int LookAt(const NameAt& at, Look& look) {
  struct stat st {
  }, folder{};
  look = Look{};
  if (fstat(at.folder, &folder) != 0) return errno;
  if (Retry([&] { return fstatat(at.folder, at.base.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;  // nothing there
    return errno;
  }
  look.refused = IsOthersEntryInSharedFolder(folder, st);
  look.device = st.st_dev;
  look.inode = st.st_ino;
  if (S_ISREG(st.st_mode)) {
    look.kind = Look::Kind::kRegular;
  } else if (S_ISLNK(st.st_mode)) {
    look.kind = Look::Kind::kLink;
  } else if (S_ISDIR(st.st_mode)) {
    look.kind = Look::Kind::kFolder;
  } else if (S_ISFIFO(st.st_mode)) {
    look.kind = Look::Kind::kPipe;
  } else if (S_ISCHR(st.st_mode)) {
    look.kind = Look::Kind::kDevice;
  } else {
    look.kind = Look::Kind::kOther;
  }
  return 0;
}

Look* FirstLook(std::string_view name) {
  return State().first.Find(name);
}

void RememberFirstLook(std::string_view name, const Look& look) {
  State().first.Remember(name, look);
}

void MarkDeleted(std::string_view name) {
  State().first.MarkDeleted(name);
}

}  // namespace zeb::platform::posix
