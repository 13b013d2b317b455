#include "platform/errors.h"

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

std::string ReportLine(Message message, Operation operation, int file, int err) {
  char address[16];
  std::snprintf(address, sizeof address, "%02X%02X:%04X", static_cast<unsigned>(operation) & 0xFFu,
                static_cast<unsigned>(file) & 0xFFu, static_cast<unsigned>(err) & 0xFFFFu);
  std::string line(MessageText(message));
  line += " in module ZEB      at address ";
  line += address;
  return line;
}

}  // namespace zeb::platform
