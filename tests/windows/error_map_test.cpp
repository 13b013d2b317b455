/*
 * Checks how a Windows error code, together with the operation that met it, becomes one of the
 * program's messages, and how that message is printed. The first test runs a table of pairs
 * through MessageFor; the second passes MessageFor's result on to ReportLine and compares the
 * whole line. No file is touched: the codes are fed in as constants.
 */
#include "platform/error_map.h"

#include <gtest/gtest.h>

#include "platform/windows/win.h"

namespace zeb::platform {
namespace {

TEST(WindowsErrorMapTest, ErrorCodesMapOntoTheMessageTable) {
  struct Case {
    Operation operation;
    DWORD err;
    Message message;
  };
  // The operation counts as well as the code: ERROR_DISK_FULL is kDiskFull when writing or
  // closing, but kTooManyFiles when opening.
  const Case cases[] = {
      {Operation::kDeleteFile, ERROR_FILE_NOT_FOUND, Message::kFileNotFound},
      {Operation::kOpenBinary, ERROR_PATH_NOT_FOUND, Message::kPathNotFound},
      {Operation::kOpenBinary, ERROR_BAD_NETPATH, Message::kPathNotFound},
      {Operation::kOpenBinary, ERROR_ACCESS_DENIED, Message::kPathFileAccessError},
      {Operation::kDeleteFile, ERROR_WRITE_PROTECT, Message::kPathFileAccessError},
      {Operation::kOpenBinary, ERROR_TOO_MANY_OPEN_FILES, Message::kTooManyFiles},
      {Operation::kWriteBytes, ERROR_DISK_FULL, Message::kDiskFull},
      {Operation::kWriteBytes, ERROR_HANDLE_DISK_FULL, Message::kDiskFull},
      {Operation::kCloseAll, ERROR_DISK_FULL, Message::kDiskFull},
      {Operation::kOpenBinary, ERROR_DISK_FULL, Message::kTooManyFiles},
      {Operation::kOpenBinary, ERROR_SHARING_VIOLATION, Message::kPermissionDenied},
      {Operation::kReadBytes, ERROR_LOCK_VIOLATION, Message::kPermissionDenied},
      {Operation::kFindFile, ERROR_INVALID_DRIVE, Message::kDeviceUnavailable},
      {Operation::kReadBytes, ERROR_NOT_READY, Message::kDeviceUnavailable},
      {Operation::kReadBytes, ERROR_CRC, Message::kDeviceUnavailable},
      {Operation::kWriteBytes, ERROR_WRITE_FAULT, Message::kDeviceUnavailable},
      {Operation::kReadBytes, ERROR_GEN_FAILURE, Message::kDeviceUnavailable},
      {Operation::kOpenBinary, ERROR_INVALID_NAME, Message::kBadFileName},
      {Operation::kOpenBinary, ERROR_FILENAME_EXCED_RANGE, Message::kBadFileName},
  };
  for (const Case& c : cases) {
    // The Windows constants are DWORD while MessageFor takes an int, hence the cast. EXPECT_EQ
    // lets the remaining rows run after a mismatch.
    EXPECT_EQ(MessageFor(c.operation, static_cast<int>(c.err)), c.message) << c.err;
  }
}

TEST(WindowsErrorMapTest, ReportCarriesTheWindowsCode) {
  // ERROR_ACCESS_DENIED is 5, which ends the line as 0005; the spaces after ZEB are part of the
  // expected text.
  EXPECT_EQ(ReportLine(MessageFor(Operation::kDeleteFile, ERROR_ACCESS_DENIED),
                       Operation::kDeleteFile, 0, ERROR_ACCESS_DENIED),
            "Path/File access error in module ZEB      at address 0200:0005");
}

}  // namespace
}  // namespace zeb::platform
