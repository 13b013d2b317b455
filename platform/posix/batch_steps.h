// What the batch's file services on POSIX share (batch.cpp, batch_places.cpp).
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/batch.h"

namespace zeb::platform::batch::steps {

inline Problem SystemProblem(int error) {
  return {Reason::kSystem, error};
}

inline Identity IdentityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

inline Kind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::kRegular;
  if (S_ISDIR(mode)) return Kind::kFolder;
  if (S_ISLNK(mode)) return Kind::kLink;
  return Kind::kOther;
}

}  // namespace zeb::platform::batch::steps
