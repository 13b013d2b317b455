// Opening the input and the output on Windows, relative to the held folder. The input is opened
// for overlapped reads, so that the lanes read it at their own offsets at once; the output is
// always created new, shared for reading only while it is written.
#include <aclapi.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_map.h"
#include "platform/names.h"
#include "platform/windows/folders.h"
#include "platform/windows/wide.h"

namespace zeb::platform {

namespace {

// The longest part a Windows file system takes, in UTF-16 units, and the longest full path a
// program without long path support may use (MAX_PATH less the closing zero).
constexpr std::size_t kMaxPart = 255;
constexpr DWORD kMaxFullPath = MAX_PATH - 1;

// Not in the headers for the Windows version this is built for.
constexpr auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct FileIdInfo {  // FILE_ID_INFO
  ULONGLONG VolumeSerialNumber;
  BYTE Identifier[16];
};

using sys::Failure;
using sys::Opened;
using windows::Drop;
using windows::EntryOpen;
using windows::LastError;
using windows::Look;
using windows::NameAt;
using windows::NameKind;
using windows::Step;

// The open file that is the file `id`, or 0. A failed look at an open file sets `error`.
int OpenFileThatIs(const sys::OpenFiles& open, const Identity& id, int& error) {
  for (int file = 1; file <= 2; ++file) {
    const HANDLE h = windows::ToHandle(open.handle[file]);
    if (open.handle[file] == sys::kNoHandle || GetFileType(h) != FILE_TYPE_DISK) continue;
    Identity other;
    if (const int err = windows::IdentityOf(h, other); err != 0) {
      error = err;
      return file;
    }
    if (windows::IsSameFile(other, id)) return file;
  }
  return 0;
}

Opened Refused(int file, HANDLE h, Message message, int err) {
  Drop(h);  // nothing was written through it
  return {sys::kNoHandle, FileKind::kRegular, Failure{message, Operation::kOpenBinary, file, err}};
}

Opened Failed(int file, HANDLE h, int err) {
  return Refused(file, h, MessageFor(Operation::kOpenBinary, err), err);
}

Opened Refused(int file, const Step& step) {
  return Refused(file, nullptr, step.message, static_cast<int>(step.error));
}

// Deletes what the run itself has just created through `h` and found to be no entry of the
// folder: nothing of anyone else's is touched. Closes `h`.
void DeleteOwnFile(HANDLE h) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  // The refusal is what is reported; a file that stays behind is empty and the run's own.
  (void)SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
  Drop(h);
}

// Creates the output anew at `at`. Whatever is there (put there by another program since the
// delete, or made by a second run) is refused, and nothing is written through it: a create
// that does not follow a link never creates a link's target. Shared for reading only while it
// is written, so that a second run cannot delete it.
Opened CreateNew(int file, const NameAt& at, const sys::OpenFiles& open) {
  EntryOpen how;
  how.access = GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE;
  how.share = FILE_SHARE_READ;
  how.create = true;
  how.files_only = true;
  HANDLE h;
  if (const int err = windows::OpenEntry(at, how, h); err != 0) {
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return Failed(file, nullptr, err);
    Look now;
    if (const int look_err = windows::LookAt(at, now); look_err != 0) {
      return Failed(file, nullptr, look_err);
    }
    return Refused(file, windows::AfterCreateFoundName(now.kind));
  }
  Look made;
  if (const int err = windows::Judge(h, at, made); err != 0) return Failed(file, h, err);
  if (made.kind != NameKind::kRegular) {
    // Made somewhere else than in the folder held (a link on the way changed meanwhile).
    DeleteOwnFile(h);
    return Refused(file, nullptr, Message::kPathFileAccessError,
                   static_cast<int>(windows::kStoppedOnSymlink));
  }
  if (auto failure = windows::RefuseOpenFile(Operation::kOpenBinary, file, made.id, open)) {
    Drop(h);
    return {sys::kNoHandle, FileKind::kRegular, failure};
  }
  return {windows::FromHandle(h), FileKind::kRegular, std::nullopt};
}

// Opens the null device, which is what the name was at the first look. The console is no
// output: it would show the file's bytes as text.
Opened OpenAsItIs(int file, const NameAt& at, NameKind first) {
  EntryOpen how;
  how.access = GENERIC_WRITE;
  how.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  how.follow_link = true;
  HANDLE h;
  if (const int err = windows::OpenEntry(at, how, h); err != 0) return Failed(file, nullptr, err);
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return Failed(file, h, LastError());
  const NameKind now = type == FILE_TYPE_CHAR   ? NameKind::kDevice
                       : type == FILE_TYPE_PIPE ? NameKind::kPipe
                                                : NameKind::kRegular;
  if (now != first) return Refused(file, h, Message::kPermissionDenied, ERROR_BUSY);
  DWORD mode = 0;
  if (now == NameKind::kDevice && GetConsoleMode(h, &mode)) {
    return Refused(file, h, Message::kBadFileName, ERROR_INVALID_NAME);
  }
  return {windows::FromHandle(h), now == NameKind::kPipe ? FileKind::kPipe : FileKind::kDevice,
          std::nullopt};
}

// The account the run's process runs as; empty when it cannot be had.
const std::vector<unsigned char>& UserSid() {
  static const std::vector<unsigned char> sid = [] {
    std::vector<unsigned char> user;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
    DWORD size = 0;
    (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> info(size);
    if (size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
      const PSID s = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
      const auto* bytes = static_cast<const unsigned char*>(s);
      user.assign(bytes, bytes + GetLengthSid(s));
    }
    (void)CloseHandle(token);  // a token only read
    return user;
  }();
  return sid;
}

bool IsTrusted(PSID sid, PSID folder_owner) {
  const auto& user = UserSid();
  return (!user.empty() && EqualSid(sid, const_cast<unsigned char*>(user.data()))) ||
         (folder_owner != nullptr && EqualSid(sid, folder_owner)) ||
         IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// The owner of `h` into `owner` (its descriptor in `descriptor`, for LocalFree), and the access
// list when `list` is given. False when they cannot be had.
bool SecurityOf(HANDLE h, PSID& owner, PACL* list, PSECURITY_DESCRIPTOR& descriptor) {
  const SECURITY_INFORMATION what =
      OWNER_SECURITY_INFORMATION | (list != nullptr ? DACL_SECURITY_INFORMATION : 0);
  return GetSecurityInfo(h, SE_FILE_OBJECT, what, &owner, nullptr, list, nullptr, &descriptor) ==
         ERROR_SUCCESS;
}

Opened OpenOutputAt(int file, const NameAt& at, const std::wstring& wide,
                    const sys::OpenFiles& open) {
  Look now;
  if (const int err = windows::LookAt(at, now); err != 0) return Failed(file, nullptr, err);
  windows::Looks& looks = windows::FirstLooksOfNames();
  looks.Remember(wide, now);
  const Look& first = *looks.Find(wide);
  const Step step = windows::DecideOutput(first.kind, first.deleted, now.kind);
  switch (step.action) {
    case Step::Action::kCreateNew:
      return CreateNew(file, at, open);
    case Step::Action::kOpenAsItIs:
      return OpenAsItIs(file, at, first.kind);
    case Step::Action::kGo:
    case Step::Action::kGone:
    case Step::Action::kRefuse:
      break;
  }
  return Refused(file, step);
}

}  // namespace

namespace windows {

std::optional<sys::Failure> CheckName(Operation operation, std::string_view name, bool wildcards,
                                      std::wstring& wide) {
  if (IsBadWindowsName(name) || (!wildcards && HasWildcards(name))) {
    return sys::Failure{Message::kBadFileName, operation, 0, 0};
  }
  auto converted = ToWide(name);
  if (!converted) {
    return sys::Failure{Message::kBadFileName, operation, 0, ERROR_NO_UNICODE_TRANSLATION};
  }
  wide = std::move(*converted);
  std::size_t part = 0;
  for (const wchar_t c : wide) {
    part = c == L'\\' || c == L'/' ? 0 : part + 1;
    if (part > kMaxPart) {
      return sys::Failure{Message::kBadFileName, operation, 0, ERROR_FILENAME_EXCED_RANGE};
    }
  }
  if (!wide.empty()) {
    // The size needed, closing zero included; 0 on a failure.
    const DWORD full = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (full == 0) return StepFailure(operation, 0, LastError());
    if (full - 1 > kMaxFullPath) {
      return sys::Failure{Message::kBadFileName, operation, 0, ERROR_FILENAME_EXCED_RANGE};
    }
  }
  // A drive that does not exist: the system would say "path not found".
  if (const char drive = DriveLetter(name); drive != 0) {
    const wchar_t root[] = {static_cast<wchar_t>(drive), L':', L'\\', L'\0'};
    if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) {
      return sys::Failure{Message::kDeviceUnavailable, operation, 0, ERROR_INVALID_DRIVE};
    }
  }
  return std::nullopt;
}

int IdentityOf(HANDLE h, Identity& id, DWORD* attributes) {
  id = Identity{};
  FileIdInfo wide_id;
  if (GetFileInformationByHandleEx(h, kFileIdInfo, &wide_id, sizeof wide_id)) {
    static_assert(sizeof wide_id.Identifier == sizeof id.inode + sizeof id.inode_high);
    id.device = wide_id.VolumeSerialNumber;
    std::memcpy(&id.inode, wide_id.Identifier, sizeof id.inode);
    std::memcpy(&id.inode_high, wide_id.Identifier + sizeof id.inode, sizeof id.inode_high);
    // A file system without 128-bit ids gives 0, which names no file.
    if (id.Known()) {
      // The attributes without the volume's serial, which wine cannot tell past the Linux path
      // limit.
      FILE_BASIC_INFO basic;
      if (attributes == nullptr) return 0;
      if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return LastError();
      *attributes = basic.FileAttributes;
      return 0;
    }
  }
  // Before Windows 8, and on file systems without it: the volume's serial and the 64-bit index.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return LastError();
  if (attributes != nullptr) *attributes = info.dwFileAttributes;
  id = Identity{};
  id.device = info.dwVolumeSerialNumber;
  id.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return 0;
}

std::optional<sys::Failure> RefuseOpenFile(Operation operation, int file, const Identity& id,
                                           const sys::OpenFiles& open) {
  int err = 0;
  const int other = OpenFileThatIs(open, id, err);
  if (other == 0) return std::nullopt;
  if (err != 0) return StepFailure(operation, other, err);
  return sys::Failure{Message::kFileAlreadyOpen, operation, file != 0 ? file : other, 0};
}

std::optional<Failure> RefuseOthersLinkAt(const NameAt& at, Operation operation) {
  EntryOpen how;
  how.access = READ_CONTROL;
  HANDLE link, folder;
  if (OpenEntry(at, how, link) != 0) return std::nullopt;  // its owner cannot be had
  PSID link_owner = nullptr, folder_owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR link_descriptor = nullptr, folder_descriptor = nullptr;
  const bool link_known = SecurityOf(link, link_owner, nullptr, link_descriptor);
  Drop(link);
  bool folder_known = false;
  if (link_known && ReopenFolder(at, READ_CONTROL, folder) == 0) {
    folder_known = SecurityOf(folder, folder_owner, &list, folder_descriptor);
    Drop(folder);
  }
  bool refuse = false;
  if (link_known && folder_known) {
    std::vector<AccessEntry> entries;
    for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(list, i, &ace)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      AccessEntry entry{header->AceType, header->AceFlags, 0, true};
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        entry.rights = allowed->Mask;
        entry.trusted = IsTrusted(&allowed->SidStart, folder_owner);
      }
      entries.push_back(entry);
    }
    refuse = RefuseOthersLink(OthersMayWrite(list != nullptr, entries.data(), entries.size()), true,
                              IsTrusted(link_owner, folder_owner));
  }
  // Descriptors of the system's own memory: nothing to report when they cannot be given back.
  if (link_descriptor != nullptr) (void)LocalFree(link_descriptor);
  if (folder_descriptor != nullptr) (void)LocalFree(folder_descriptor);
  if (!refuse) return std::nullopt;
  return Failure{Message::kPathFileAccessError, operation, 0, ERROR_ACCESS_DENIED};
}

}  // namespace windows

namespace sys {

Opened OpenInput(int file, std::string_view name, const OpenFiles& open) {
  std::wstring wide;
  // A bad name is a step on a name, not on the file.
  if (auto bad = windows::CheckName(Operation::kOpenBinary, name, false, wide))
    return {kNoHandle, FileKind::kRegular, bad};
  const NameAt at = windows::Locate(name);
  if (at.folder == nullptr) return Failed(file, nullptr, at.error);
  // Another user's link in a folder that others may write is not followed.
  Look look;
  if (const int err = windows::LookAt(at, look); err != 0) return Failed(file, nullptr, err);
  if (look.kind == NameKind::kLink && (look.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (auto refused = windows::RefuseOthersLinkAt(at, Operation::kOpenBinary)) {
      refused->file = file;
      return {kNoHandle, FileKind::kRegular, refused};
    }
  }
  // Others may read and write the input while it is converted, as on any system without
  // mandatory locks, but not delete or rename it. A link is followed: what it leads to is the
  // input.
  EntryOpen how;
  how.access = GENERIC_READ;
  how.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  how.follow_link = true;
  how.overlapped = true;
  how.sequential = true;
  HANDLE h;
  if (const int err = windows::OpenEntry(at, how, h); err != 0) return Failed(file, nullptr, err);
  // Only plain files of a disk are found: anything else is no longer the file that was.
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return Failed(file, h, LastError());
  if (type != FILE_TYPE_DISK) return Refused(file, h, Message::kFileNotFound, ERROR_FILE_NOT_FOUND);
  Identity id;
  DWORD attributes = 0;
  if (const int err = windows::IdentityOf(h, id, &attributes); err != 0) {
    return Failed(file, h, err);
  }
  if (!windows::IsPlainEntry(attributes))
    return Refused(file, h, Message::kFileNotFound, ERROR_FILE_NOT_FOUND);
  // A file whose length reads as 0 but that holds bytes (one the system makes up as it is read)
  // cannot be converted.
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) return Failed(file, h, LastError());
  if (size.QuadPart == 0) {
    unsigned char byte;
    const Transfer probe = ReadAt(windows::FromHandle(h), &byte, 1, 0);
    if (probe.status == Status::kFailed || probe.status == Status::kInterrupted) {
      return Failed(file, h, probe.error);
    }
    if (probe.bytes > 0) return Refused(file, h, Message::kPathFileAccessError, ERROR_INVALID_DATA);
  }
  if (auto failure = windows::RefuseOpenFile(Operation::kOpenBinary, file, id, open)) {
    Drop(h);
    return {kNoHandle, FileKind::kRegular, failure};
  }
  return {windows::FromHandle(h), FileKind::kRegular, std::nullopt};
}

Opened OpenOutput(int file, std::string_view name, const OpenFiles& open) {
  std::wstring wide;
  // A bad name is a step on a name, not on the file.
  if (auto bad = windows::CheckName(Operation::kOpenBinary, name, false, wide))
    return {kNoHandle, FileKind::kRegular, bad};
  NameAt at = windows::Locate(name);
  if (at.folder == nullptr) {
    windows::EndSetAside(wide, false);
    return Failed(file, nullptr, at.error);
  }
  if (std::wstring own = windows::NameSetAside(wide); !own.empty()) at.entry = std::move(own);
  const Opened opened = OpenOutputAt(file, at, wide, open);
  // The old output set aside goes only once the new one is there; else it is put back.
  windows::EndSetAside(wide, !opened.failure.has_value());
  return opened;
}

}  // namespace sys

}  // namespace zeb::platform
