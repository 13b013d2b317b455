// Whether a user may write a folder, by the folder's mode and the user's groups as the system's
// own files list them (/etc/passwd, /etc/group). A user known only to a directory service is
// taken to have no group: the answer then errs on the side of "no".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/folders.h"
#include "platform/posix/internal.h"

namespace zeb::platform::posix {

namespace {

// The whole of the file `path`; empty when it cannot be read.
std::string ReadAll(const char* path) {
  std::string text;
  const int fd = Retry([&] { return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = Retry([&] { return read(fd, buffer, sizeof buffer); });
    if (n <= 0) break;  // the end, or a failure: what was read is all there is to go by
    text.append(buffer, static_cast<std::size_t>(n));
  }
  (void)sys::Close(fd);  // opened only for reading: nothing to lose
  return text;
}

// The fields of one line of a colon-separated file.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    const std::size_t colon = line.find(':', at);
    fields.push_back(line.substr(at, colon == std::string_view::npos ? colon : colon - at));
    if (colon == std::string_view::npos) return fields;
    at = colon + 1;
  }
}

// The number `text` spells, or -1.
long long Number(std::string_view text) {
  if (text.empty() || text.size() > 18) return -1;
  long long n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Calls `each` with the fields of every line of `text`.
template <typename Each>
void ForEachLine(std::string_view text, Each each) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    each(Fields(text.substr(at, end - at)));
    at = end + 1;
  }
}

// True when `user` is a member of the group `group`: as its primary group or as a listed member.
bool InGroup(uid_t user, gid_t group) {
  std::string name;
  bool member = false;
  ForEachLine(ReadAll("/etc/passwd"), [&](const std::vector<std::string_view>& f) {
    if (member || !name.empty() || f.size() < 4 || Number(f[2]) != static_cast<long long>(user))
      return;
    name = f[0];
    member = Number(f[3]) == static_cast<long long>(group);
  });
  if (member || name.empty()) return member;
  ForEachLine(ReadAll("/etc/group"), [&](const std::vector<std::string_view>& f) {
    if (member || f.size() < 4 || Number(f[2]) != static_cast<long long>(group)) return;
    for (std::size_t at = 0; at <= f[3].size();) {
      std::size_t comma = f[3].find(',', at);
      if (comma == std::string_view::npos) comma = f[3].size();
      if (f[3].substr(at, comma - at) == name) member = true;
      at = comma + 1;
    }
  });
  return member;
}

}  // namespace

bool OwnsOrMayWrite(uid_t user, const struct stat& folder) {
  if (folder.st_uid == user) return true;  // its owner may give herself any right
  // A member of the folder's group gets the group's rights, anyone else the others'.
  const mode_t needed = InGroup(user, folder.st_gid) ? S_IWGRP | S_IXGRP : S_IWOTH | S_IXOTH;
  return (folder.st_mode & needed) == needed;
}

}  // namespace zeb::platform::posix
