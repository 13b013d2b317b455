#include "platform/posix/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/first_looks.h"
#include "platform/posix/internal.h"

namespace zeb::platform::posix {

namespace {

struct OpenFolder {
  std::string path;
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

}  // namespace

NameAt Locate(std::string_view name) {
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
  if (open_folder.fd < 0 || open_folder.path != folder) {
    // O_PATH: the folder is only a place to look up names in; no right to read it is needed.
    const int fd = Retry([&] { return open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return {-1, std::move(base), errno};
    if (open_folder.fd >= 0) (void)sys::Close(open_folder.fd);  // an O_PATH descriptor: no data
    open_folder = {folder, fd};
  }
  return {open_folder.fd, std::move(base), 0};
}

int LookAt(const NameAt& at, Look& look) {
  struct stat st {};
  look = Look{};
  if (Retry([&] { return fstatat(at.folder, at.base.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;  // nothing there
    return errno;
  }
  look.device = st.st_dev;
  look.inode = st.st_ino;
  if (S_ISREG(st.st_mode)) {
    look.kind = Look::Kind::kRegular;
  } else if (S_ISLNK(st.st_mode)) {
    look.kind = Look::Kind::kLink;
  } else if (S_ISDIR(st.st_mode)) {
    look.kind = Look::Kind::kFolder;
  } else if (S_ISFIFO(st.st_mode)) {
    look.kind = Look::Kind::kFifo;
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
