/*
 * Checks report lines character for character, padding included.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zeb::platform {
namespace {

TEST(ReportTest, LineHasTheFixedLayout) {
  // ENOSPC is 28 on Linux, 001C in hex; the 2 shows before the colon.
  EXPECT_EQ(ReportLine(Message::kDiskFull, Operation::kWriteBytes, 2, ENOSPC),
            "Disk full in module ZEB      at address 0502:001C");
  EXPECT_EQ(ReportLine(Message::kBadFileName, Operation::kFindFile, 0, 0),
            "Bad file name in module ZEB      at address 0100:0000");
}

}  // namespace
}  // namespace zeb::platform
