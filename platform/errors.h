// The program's fixed error messages, the failing steps and the report line that names both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeb::platform {

enum class Message : std::uint8_t {
  kBadFileName,
  kDeviceUnavailable,
  kFileNotFound,
  kFileAlreadyOpen,
  kPathFileAccessError,
  kPermissionDenied,
  kPathNotFound,
  kTooManyFiles,
  kDiskFull,
  kIllegalFunctionCall,
};

// The failing step, shown in the first half of the report's address field.
enum class Operation : std::uint8_t {
  kRun = 0,  // no single step: the run as a whole (its memory ran out)
  kFindFile = 1,
  kDeleteFile = 2,
  kOpenBinary = 3,
  kReadBytes = 4,
  kWriteBytes = 5,
  kFileLength = 6,
  kCloseAll = 7,
  kMoveCursor = 8,
  kConsole = 9,
};

std::string_view MessageText(Message message);

// The report's line, without the line ends around it:
// "<message> in module ZEB      at address OOFF:EEEE", where OO is the operation, FF the file
// number (00 for an operation on a name) and EEEE the system error number, in hexadecimal.
std::string ReportLine(Message message, Operation operation, int file, int err);

// The same line written into `buffer` (cut to `size` - 1 bytes and ended with a NUL) without
// allocating, for a process that has no memory left. Returns its length.
std::size_t ReportLineInto(char* buffer, std::size_t size, Message message, Operation operation,
                           int file, int err);

}  // namespace zeb::platform
