#include "platform/errors.h"

#include <cerrno>
#include <cstdio>

namespace zeb::platform {

std::string_view MessageText(Message message) {
  switch (message) {
    case Message::kBadFileName:
      return "Bad file name";
    case Message::kDeviceUnavailable:
      return "Device unavailable";
    case Message::kFileNotFound:
      return "File not found";
    case Message::kFileAlreadyOpen:
      return "File already open";
    case Message::kPathFileAccessError:
      return "Path/File access error";
    case Message::kPermissionDenied:
      return "Permission denied";
    case Message::kPathNotFound:
      return "Path not found";
    case Message::kTooManyFiles:
      return "Too many files";
    case Message::kDiskFull:
      return "Disk full";
    case Message::kIllegalFunctionCall:
      return "Illegal function call";
  }
  return "Illegal function call";
}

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

std::string ReportLine(Message message, Operation operation, int file, int err) {
  char address[16];
  std::snprintf(address, sizeof address, "%02X%02X:%04X", static_cast<unsigned>(operation) & 0xFFu,
                static_cast<unsigned>(file) & 0xFFu, static_cast<unsigned>(err) & 0xFFFFu);
  std::string line(MessageText(message));
  line += " in module ZEB      at address ";
  line += address;
  return line;
}

[[noreturn]] void FailWithErrno(Operation operation, int file, int err) {
  Fail(MessageFor(operation, err), operation, file, err);
}

}  // namespace zeb::platform
