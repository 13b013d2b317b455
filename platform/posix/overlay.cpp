// One file seen through an overlay: a file on an overlay (overlayfs) is a file of one of its
// layers, but shows another device and may show another inode, so comparing the two tells
// nothing. Instead, the folders each of a run's files lies in are kept, and an old output in a
// layer of the overlay that an open file is on, or an open file in a layer of the overlay that
// the old output is on, may be that file: it is not deleted. (Writing into the layers of a
// mounted overlay is not allowed anyway: what the overlay then shows is undefined.)
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/internal.h"

namespace zeb::platform::posix {

namespace {

// The folders each open file lies in, by its file number, from its own folder up to "/".
std::vector<Identity>& FoldersOf(int file) {
  static std::vector<Identity>* const folders = new std::vector<Identity>[3];
  return folders[file];
}

bool IsOverlay(int fd) {
  struct statfs fs {};
  return Retry([&] { return fstatfs(fd, &fs); }) == 0 &&
         static_cast<unsigned long>(fs.f_type) == OVERLAYFS_SUPER_MAGIC;
}

// The whole of a small file of /proc, or "" when it cannot be read.
std::string ReadProcFile(const std::string& path) {
  const int fd = Retry([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return {};
  std::string text;
  char buffer[16384];
  for (;;) {
    const sys::Transfer got = sys::ReadAt(fd, buffer, sizeof buffer, std::int64_t(text.size()));
    text.append(buffer, got.bytes);
    if (got.status != sys::Status::kDone || text.size() > (std::size_t{16} << 20)) break;
  }
  (void)sys::Close(fd);  // read from: nothing to lose
  return text;
}

// The number the system gives the mount `fd` is on, or -1.
long MountIdOf(int fd) {
  const std::string info = ReadProcFile("/proc/self/fdinfo/" + std::to_string(fd));
  const std::size_t at = info.find("mnt_id:");
  return at == std::string::npos ? -1 : std::strtol(info.c_str() + at + 7, nullptr, 10);
}

bool IsOctal(char c) {
  return c >= '0' && c <= '7';
}

// Undoes the octal escapes (\040 for a blank, \054 for a comma) of a field of the mount table.
std::string Unescape(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool octal = text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' &&
                       text[i + 1] <= '3' && IsOctal(text[i + 2]) && IsOctal(text[i + 3]);
    if (octal) {
      plain += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                 (text[i + 3] - '0'));
      i += 3;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// The folders of an overlay's option `lowerdir` (separated by ":", a ":" in a name written
// "\:"), `upperdir` or `workdir`.
void AddLayers(const std::string& value, std::vector<std::string>& layers) {
  std::string layer;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      layer += value[++i];
    } else if (value[i] == ':') {
      if (!layer.empty()) layers.push_back(layer);
      layer.clear();
    } else {
      layer += value[i];
    }
  }
  if (!layer.empty()) layers.push_back(layer);
}

// The layers of the overlay mounted as `mount_id`, as its line in the mount table names them.
std::vector<std::string> LayersOfMount(long mount_id) {
  const std::string table = ReadProcFile("/proc/self/mountinfo");
  std::vector<std::string> layers;
  for (std::size_t start = 0, end; start < table.size(); start = end + 1) {
    end = std::min(table.find('\n', start), table.size());
    const std::string line = table.substr(start, end - start);
    if (std::strtol(line.c_str(), nullptr, 10) != mount_id) continue;
    // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS] - TYPE SOURCE SUPER_OPTIONS"
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) break;
    const std::size_t super = line.find(' ', line.find(' ', dash + 3) + 1);
    if (super == std::string::npos) break;
    const std::string options = line.substr(super + 1) + ",";
    for (std::size_t at = 0, comma; (comma = options.find(',', at)) != std::string::npos;
         at = comma + 1) {
      const std::string option = options.substr(at, comma - at);
      for (const char* key : {"lowerdir=", "upperdir=", "workdir="}) {
        if (option.starts_with(key)) AddLayers(Unescape(option.substr(strlen(key))), layers);
      }
    }
    break;
  }
  return layers;
}

// The layers of the overlay `fd` is on: none when it is on none, or when they cannot be told
// (no /proc, or layers this process cannot reach).
std::vector<Identity> OverlayLayers(int fd) {
  std::vector<Identity> found;
  if (!IsOverlay(fd)) return found;
  const long mount_id = MountIdOf(fd);
  if (mount_id < 0) return found;
  for (const std::string& layer : LayersOfMount(mount_id)) {
    struct stat st {};
    if (stat(layer.c_str(), &st) == 0) found.push_back(IdentityOf(st));
  }
  return found;
}

bool AnyIn(const std::vector<Identity>& some, const std::vector<Identity>& others) {
  for (const Identity& a : some) {
    for (const Identity& b : others) {
      if (a == b) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<Identity> FoldersUpFrom(int folder) {
  std::vector<Identity> folders;
  int at = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  // Up to "/", whose ".." is itself; a bound against a file system that never says so.
  for (int depth = 0; at >= 0 && depth < 4096; ++depth) {
    struct stat st {};
    if (fstat(at, &st) != 0) break;
    if (!folders.empty() && folders.back() == IdentityOf(st)) break;
    folders.push_back(IdentityOf(st));
    const int up = Retry([&] { return openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    (void)sys::Close(at);  // an O_PATH descriptor: nothing to lose
    at = up;
  }
  if (at >= 0) (void)sys::Close(at);
  return folders;
}

void RememberFoldersOf(int file, std::vector<Identity> folders) {
  if (file >= 1 && file <= 2) FoldersOf(file) = std::move(folders);
}

int OpenFileSeenThroughAnOverlay(const sys::OpenFiles& open, int folder) {
  std::vector<Identity> folders, layers;
  bool looked = false;
  for (int number = 1; number <= 2; ++number) {
    if (open.handle[number] == sys::kNoHandle || FoldersOf(number).empty()) continue;
    if (!looked) {
      folders = FoldersUpFrom(folder);
      layers = OverlayLayers(folder);
      looked = true;
    }
    if (AnyIn(OverlayLayers(static_cast<int>(open.handle[number])), folders)) return number;
    if (AnyIn(layers, FoldersOf(number))) return number;
  }
  return 0;
}

}  // namespace zeb::platform::posix
