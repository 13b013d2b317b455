// What the batch's file services on POSIX share (batch.cpp, batch_places.cpp).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include "platform/batch.h"
#include "platform/posix/file_rules.h"
#include "platform/posix/internal.h"

namespace zeb::platform::batch::steps {

inline Problem SystemProblem(int error) {
  return {Reason::kSystem, error};
}

using posix::IdentityOf;

inline Kind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::kRegular;
  if (S_ISDIR(mode)) return Kind::kFolder;
  if (S_ISLNK(mode)) return Kind::kLink;
  return Kind::kOther;
}

}  // namespace zeb::platform::batch::steps

namespace zeb::platform::batch {

struct KeptInput {
  // Keeps `fd`, a regular file as `st` found it, as `input`: its length, identity and rights.
  // A file the system makes up as it is read is refused; `plain`: its file system is known to
  // make up none.
  static std::optional<Problem> Keep(Input& input, int fd, const struct stat& st,
                                     bool plain = false) {
    input.handle_ = fd;
    if (!plain || st.st_size == 0) {
      const posix::ContentLook content = posix::LookAtContent(fd, st);
      if (content.content == posix::Content::kFailed) return steps::SystemProblem(content.error);
      if (content.content == posix::Content::kMadeUp) return Problem{Reason::kMadeUp, 0};
    }
    input.length_ = static_cast<std::int64_t>(st.st_size);
    input.identity_ = steps::IdentityOf(st);
    input.shared_rights_ = st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
    input.group_ = st.st_gid;
    // Advice only, and none is needed for a file the first read-ahead takes whole.
    constexpr off_t kReadAhead = off_t{128} << 10;
    if (st.st_size > kReadAhead) (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::nullopt;
  }
};

}  // namespace zeb::platform::batch
