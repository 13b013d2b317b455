/*
 * Formats a failure as one line: the message's fixed wording is looked up, then joined with the
 * step, file and error numbers. The string form goes through the buffer form, so both give the
 * same line.
 */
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
  // Reached only by a value that is none of the enumerators.
  return "Illegal function call";
}

std::size_t ReportLineInto(char* buffer, std::size_t size, Message message, Operation operation,
                           int file, int err) {
  const std::string_view text = MessageText(message);
  // The masks keep the field widths fixed: step 5, file 2, error 28 give 0502:001C, and an error
  // above FFFF keeps its low 16 bits.
  const int n = std::snprintf(
      buffer, size, "%.*s in module ZEB      at address %02X%02X:%04X",
      static_cast<int>(text.size()), text.data(), static_cast<unsigned>(operation) & 0xFFu,
      static_cast<unsigned>(file) & 0xFFu, static_cast<unsigned>(err) & 0xFFFFu);
  // With size 0, size - 1 below would wrap around.
  if (n < 0 || size == 0) return 0;
  // snprintf returns the uncut length, which may exceed what the buffer holds.
  return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

std::string ReportLine(Message message, Operation operation, int file, int err) {
  // The longest message makes a line of 62 characters, so nothing is cut.
  char line[128];
  const std::size_t n = ReportLineInto(line, sizeof line, message, operation, file, err);
  return std::string(line, n);
}

}  // namespace zeb::platform
