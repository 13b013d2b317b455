// Windows error codes (GetLastError) mapped onto the program's messages.
#include "platform/error_map.h"

#include "platform/windows/win.h"

namespace zeb::platform {

namespace {

// Not in every SDK's headers.
constexpr DWORD kDiskQuotaExceeded = 1295;

}  // namespace

Message MessageFor(Operation operation, int err) {
  switch (static_cast<DWORD>(err)) {
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_NO_UNICODE_TRANSLATION:
      return Message::kBadFileName;
    case ERROR_FILE_NOT_FOUND:
      return Message::kFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return Message::kPathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_CANNOT_MAKE:
    // No memory left for the run, whichever call ran out: a resource of the process, as
    // handles are, and the same message as an allocation of the program's own that failed.
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    // The system's own pool ran out for the call: a resource too.
    case ERROR_NO_SYSTEM_RESOURCES:
      return Message::kTooManyFiles;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kDiskQuotaExceeded:
    case ERROR_FILE_TOO_LARGE:
      // No room for a new directory entry is a full directory; no room for data is a full disk.
      return operation == Operation::kOpenBinary ? Message::kTooManyFiles : Message::kDiskFull;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_DRIVE_LOCKED:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_BUSY:  // a name another program put in place of the one looked at
      return Message::kPermissionDenied;
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY:
    case ERROR_BAD_UNIT:
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_NO_MEDIA_IN_DRIVE:
    case ERROR_IO_DEVICE:
    case ERROR_DEVICE_NOT_CONNECTED:
    // A network share that went away or stopped answering during the run: a device that is
    // no longer there.
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_SEM_TIMEOUT:
      return Message::kDeviceUnavailable;
    default:
      // ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT and everything else the system refuses.
      return Message::kPathFileAccessError;
  }
}

}  // namespace zeb::platform
