// The old output set aside on real files: its name free at once while another handle holds it
// sharing delete, the file put back when the new output could not be made, and replaced when
// it was, in a folder that is not the current one. The put-back cannot be reached through a run
// under wine (no create fails there once the rename worked), so it is driven here step by step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/batch.h"
#include "platform/system.h"
#include "platform/windows/folders.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform {
namespace {

// A folder of the test's own in the temporary folder, with what it holds listed by name.
class TempFolder {
 public:
  TempFolder() {
    wchar_t folder[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, folder) == 0) return;
    path_ = std::wstring(folder) + L"zeb-set-aside-" + std::to_wstring(GetCurrentProcessId()) +
            L"-" + std::to_wstring(GetTickCount64());
    if (!CreateDirectoryW(path_.c_str(), nullptr)) path_.clear();
  }
  ~TempFolder() {
    // The steps on names hold the folder of the name looked up last: one in the parent folder
    // lets this one go.
    (void)sys::FindFile(ToUtf8(path_ + L"-none"));
    for (const std::wstring& name : Names()) (void)DeleteFileW((path_ + L"\\" + name).c_str());
    (void)RemoveDirectoryW(path_.c_str());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  std::string Name(const wchar_t* name) const { return ToUtf8(path_ + L"\\" + name); }

  std::vector<std::wstring> Names() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW((path_ + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      const std::wstring name = entry.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
  }

 private:
  std::wstring path_;
};

HANDLE Open(const std::string& name, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileW(ToWide(name).value().c_str(), access, share, nullptr, disposition, 0, nullptr);
}

bool Write(const std::string& name, const std::string& bytes) {
  const HANDLE h = Open(name, GENERIC_WRITE, 0, CREATE_ALWAYS);
  DWORD written = 0;
  const bool ok = h != INVALID_HANDLE_VALUE &&
                  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return ok;
}

std::string Read(HANDLE h) {
  char buffer[64];
  DWORD got = 0;
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN) ||
      !ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
    return "(unreadable)";
  }
  return std::string(buffer, got);
}

std::string Read(const std::string& name) {
  const HANDLE h = Open(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return "(absent)";
  std::string bytes = Read(h);
  CloseHandle(h);
  return bytes;
}

TEST(SetAsideTest, TheOldOutputIsPutBackWhenTheNewOneCannotBeMadeAndReplacedWhenItIs) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string name = folder.Name(L"out.txt");
  const std::wstring wide = ToWide(name).value();
  ASSERT_TRUE(Write(name, "old bytes"));
  // Another program holds it, sharing everything, as a virus scanner does.
  const HANDLE other = Open(name, GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  const sys::OpenFiles none;

  ASSERT_EQ(sys::FindFile(name).name, "out.txt");
  ASSERT_FALSE(sys::DeleteFile(name, none).has_value());
  // The name is free at once; the old file waits under a hidden name of its own, marked for
  // deletion (which wine's listing leaves out).
  EXPECT_EQ(Read(name), "(absent)");
  EXPECT_EQ(Read(other), "old bytes");
  // The new output could not be made: the old one is back as it was.
  windows::EndSetAside(wide, false);
  EXPECT_EQ(folder.Names(), std::vector<std::wstring>{L"out.txt"});
  EXPECT_EQ(Read(name), "old bytes");
  EXPECT_EQ(GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);

  // Set aside again, and this time the new output is made: the holder still reads the old bytes,
  // the name gives the new ones, and once the holder lets go nothing else is left.
  ASSERT_FALSE(sys::DeleteFile(name, none).has_value());
  const sys::Opened made = sys::OpenOutput(2, name, none);
  ASSERT_FALSE(made.failure.has_value());
  const char bytes[] = "new";
  ASSERT_EQ(sys::WriteAll(made.handle, bytes, 3).status, sys::Status::kDone);
  ASSERT_EQ(sys::Close(made.handle), 0);
  EXPECT_EQ(Read(name), "new");
  EXPECT_EQ(Read(other), "old bytes");
  CloseHandle(other);
  EXPECT_EQ(folder.Names(), std::vector<std::wstring>{L"out.txt"});
}

// zeb-batch's input is held without delete sharing while it is converted: on a volume that gives
// its files no identity, that is what keeps an output that is the input by another name from
// replacing it (the rename over it and its delete fail), and nothing else can remove it meanwhile.
TEST(SetAsideTest, ABatchInputCannotBeReplacedOrDeletedWhileItIsOpen) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string input_name = folder.Name(L"in.zeb");
  const std::string other_name = folder.Name(L"other.txt");
  ASSERT_TRUE(Write(input_name, "input"));
  ASSERT_TRUE(Write(other_name, "other"));
  {
    batch::Input input;
    ASSERT_FALSE(input.Open(input_name).has_value());
    const std::wstring in = ToWide(input_name).value(), other = ToWide(other_name).value();
    EXPECT_FALSE(MoveFileExW(other.c_str(), in.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(DeleteFileW(in.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  EXPECT_EQ(Read(input_name), "input");
  EXPECT_EQ(Read(other_name), "other");
}

}  // namespace
}  // namespace zeb::platform
