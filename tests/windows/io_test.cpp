// The Windows read and write primitives on real files: reads at an offset past 4 GiB (the
// OVERLAPPED offset's high half), the end of a file met within a read, and the write-all.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "platform/system.h"
#include "platform/windows/internal.h"
#include "platform/windows/win.h"

namespace zeb::platform {
namespace {

using windows::FromHandle;

// A file of the test's own in the temporary folder, deleted when the handle closes.
class TempFile {
 public:
  TempFile() {
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"zeb", 0, name) == 0) {
      return;
    }
    handle_ = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  }
  ~TempFile() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  HANDLE handle() const { return handle_; }

  bool WriteAt(std::int64_t offset, const std::string& bytes) {
    LARGE_INTEGER at;
    at.QuadPart = offset;
    return SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN) &&
           sys::WriteAll(FromHandle(handle_), bytes.data(), bytes.size()).status ==
               sys::Status::kDone;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST(WindowsIoTest, ReadsAtOffsetsPastFourGibibytes) {
  TempFile file;
  ASSERT_NE(file.handle(), INVALID_HANDLE_VALUE);
  constexpr std::int64_t kFourGiB = std::int64_t{1} << 32;
  // Sparse where the file system allows: only the marked pages hold data.
  ASSERT_TRUE(file.WriteAt(3, "low\t"));
  ASSERT_TRUE(file.WriteAt(kFourGiB + 5, "high\r"));
  ASSERT_TRUE(file.WriteAt(kFourGiB + 4096, "end"));
  char buffer[16] = {};
  // Each read where its offset says, not where the file's position is (at the end now).
  sys::Transfer t = sys::ReadAt(FromHandle(file.handle()), buffer, 5, kFourGiB + 5);
  EXPECT_EQ(t.status, sys::Status::kDone);
  EXPECT_EQ(std::string(buffer, t.bytes), "high\r");
  t = sys::ReadAt(FromHandle(file.handle()), buffer, 4, 3);
  EXPECT_EQ(t.status, sys::Status::kDone);
  EXPECT_EQ(std::string(buffer, t.bytes), "low\t");
  // The end within a read: the bytes before it, then the end.
  t = sys::ReadAt(FromHandle(file.handle()), buffer, sizeof buffer, kFourGiB + 4096);
  EXPECT_EQ(t.status, sys::Status::kEnd);
  EXPECT_EQ(std::string(buffer, t.bytes), "end");
  t = sys::ReadAt(FromHandle(file.handle()), buffer, 1, kFourGiB + 8192);
  EXPECT_EQ(t.status, sys::Status::kEnd);
  EXPECT_EQ(t.bytes, 0u);
  const sys::Length length = sys::FileLength(FromHandle(file.handle()));
  EXPECT_EQ(length.error, 0);
  EXPECT_EQ(length.bytes, kFourGiB + 4099);
}

TEST(WindowsIoTest, AWriteThatTheSystemRefusesSaysWhy) {
  TempFile file;
  ASSERT_NE(file.handle(), INVALID_HANDLE_VALUE);
  HANDLE read_only = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), file.handle(), GetCurrentProcess(), &read_only,
                              GENERIC_READ, FALSE, 0));
  const sys::Transfer t = sys::WriteAll(FromHandle(read_only), "x", 1);
  EXPECT_EQ(t.status, sys::Status::kFailed);
  EXPECT_EQ(t.bytes, 0u);
  EXPECT_EQ(t.error, ERROR_ACCESS_DENIED);
  CloseHandle(read_only);
}

// Each thread's event for its reads at an offset is closed when the thread ends: threads that
// come and go leave no handle behind.
TEST(WindowsIoTest, AThreadsReadEventIsClosedWhenTheThreadEnds) {
  TempFile file;
  ASSERT_NE(file.handle(), INVALID_HANDLE_VALUE);
  ASSERT_TRUE(file.WriteAt(0, "x"));
  const auto read_on_a_thread = [&] {
    std::thread reader([&] {
      char byte = 0;
      EXPECT_EQ(sys::ReadAt(FromHandle(file.handle()), &byte, 1, 0).bytes, 1u);
    });
    reader.join();
  };
  // The handles open in the process, found by their values (wine counts none:
  // GetProcessHandleCount gives 0 there).
  const auto open_handles = [] {
    int count = 0;
    for (std::uintptr_t value = 4; value < 65536; value += 4) {
      DWORD flags = 0;
      count += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 1 : 0;
    }
    return count;
  };
  // The first thread also makes what the runtime keeps for threads once: counted before.
  read_on_a_thread();
  const int before = open_handles();
  for (int i = 0; i < 64; ++i) read_on_a_thread();
  const int after = open_handles();
  EXPECT_LT(after, before + 16) << before << " handles open before, " << after << " after";
}

}  // namespace
}  // namespace zeb::platform
