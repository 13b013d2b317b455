#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/error_map.h"

namespace zeb::platform {
namespace {

TEST(ReportTest, LineHasTheFixedLayout) {
  EXPECT_EQ(ReportLine(Message::kDiskFull, Operation::kWriteBytes, 2, ENOSPC),
            "Disk full in module ZEB      at address 0502:001C");
  EXPECT_EQ(ReportLine(Message::kBadFileName, Operation::kFindFile, 0, 0),
            "Bad file name in module ZEB      at address 0100:0000");
}

TEST(ReportTest, ErrorNumbersMapOntoTheMessageTable) {
  struct Case {
    Operation operation;
    int err;
    Message message;
  };
  const Case cases[] = {
      {Operation::kOpenBinary, ENOENT, Message::kPathNotFound},
      {Operation::kOpenBinary, ENOTDIR, Message::kPathNotFound},
      {Operation::kDeleteFile, ENOENT, Message::kFileNotFound},
      {Operation::kOpenBinary, EACCES, Message::kPathFileAccessError},
      {Operation::kOpenBinary, EROFS, Message::kPathFileAccessError},
      {Operation::kDeleteFile, EPERM, Message::kPathFileAccessError},
      {Operation::kOpenBinary, EISDIR, Message::kPathFileAccessError},
      {Operation::kOpenBinary, EMFILE, Message::kTooManyFiles},
      {Operation::kOpenBinary, ENFILE, Message::kTooManyFiles},
      {Operation::kOpenBinary, ENOSPC, Message::kTooManyFiles},
      {Operation::kWriteBytes, ENOSPC, Message::kDiskFull},
      {Operation::kWriteBytes, EDQUOT, Message::kDiskFull},
      {Operation::kCloseAll, ENOSPC, Message::kDiskFull},
      {Operation::kReadBytes, EIO, Message::kDeviceUnavailable},
      {Operation::kOpenBinary, ENXIO, Message::kDeviceUnavailable},
      {Operation::kOpenBinary, ETXTBSY, Message::kPermissionDenied},
      {Operation::kWriteBytes, EAGAIN, Message::kPermissionDenied},
      {Operation::kFindFile, ENAMETOOLONG, Message::kBadFileName},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageText(MessageFor(c.operation, c.err)), MessageText(c.message))
        << "errno " << c.err << " at operation " << static_cast<int>(c.operation);
  }
}

}  // namespace
}  // namespace zeb::platform
