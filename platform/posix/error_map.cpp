// POSIX error numbers mapped onto the program's messages.
#include "platform/error_map.h"

#include <cerrno>

namespace zeb::platform {

Message MessageFor(Operation operation, int err) {
  switch (err) {
    case ENAMETOOLONG:
    case EILSEQ:
      return Message::kBadFileName;
    case ENOENT:
      // At a delete the name itself is missing; anywhere else a folder on the way is.
      return operation == Operation::kDeleteFile ? Message::kFileNotFound : Message::kPathNotFound;
    case ENOTDIR:
    case ELOOP:
      return Message::kPathNotFound;
    case EMFILE:
    case ENFILE:
    case ENOMEM:  // no memory left for the run: a resource of the process, as handles are
      return Message::kTooManyFiles;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      // No room for a new directory entry is a full directory; no room for data is a full disk.
      return operation == Operation::kOpenBinary ? Message::kTooManyFiles : Message::kDiskFull;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
      return Message::kPermissionDenied;
    case ENXIO:
    case ENODEV:
    case EIO:
    case ENOMEDIUM:
      return Message::kDeviceUnavailable;
    default:
      return Message::kPathFileAccessError;
  }
}

}  // namespace zeb::platform
