// Files by name on Windows, each step checked against the name's folder as it was at the first
// look. The folder is opened once and held without FILE_SHARE_DELETE, so that it cannot be
// renamed or replaced while the run works; every handle opened by a name of it is checked to be
// that folder's own entry of that name (its final path), never a file a link leads to. Names
// are looked at without following a link (FILE_FLAG_OPEN_REPARSE_POINT) and judged from the
// handle. Regular files only, by the program's own name rules with Windows paths understood,
// UTF-16 names at every call. The decisions themselves are in decisions.cpp.
#include <optional>
#include <string>

#include "platform/error_map.h"
#include "platform/first_looks.h"
#include "platform/names.h"
#include "platform/system.h"
#include "platform/windows/decisions.h"
#include "platform/windows/internal.h"
#include "platform/windows/paths.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform {

namespace {

using sys::Failure;
using sys::Opened;
using windows::Classify;
using windows::Identity;
using windows::IdentityOf;
using windows::LastError;
using windows::NameKind;
using windows::Seen;
using windows::Step;

// The longest part a Windows file system takes, in UTF-16 units, and the longest full path a
// program without long path support may use (MAX_PATH less the closing zero).
constexpr std::size_t kMaxPart = 255;
constexpr DWORD kMaxFullPath = MAX_PATH - 1;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What a name was when it was looked at.
struct Look {
  NameKind kind = NameKind::kAbsent;
  DWORD attributes = 0;
  Identity id;
  bool deleted = false;  // the run deleted it: what is there again is never its file
};

// A name in its folder.
struct NameAt {
  HANDLE folder = nullptr;
  std::wstring folder_path;  // the folder's final path; empty when its file system gives none
  std::wstring path;         // the whole name, for the calls
  std::wstring base;         // its last part; "." for a name that ends in a separator
  int error = 0;             // the folder could not be opened, and `folder` is null
};

struct HeldFolder {
  std::wstring typed;  // the folder part as given
  HANDLE handle = nullptr;
  std::wstring final_path;
};

struct State {
  HeldFolder folder;
  FirstLooks<wchar_t, Look, SameName> first;
};

// Never destroyed: the held folder stays held until the process ends.
State& Files() {
  static State* const state = new State;
  return *state;
}

// Closes a handle that carried no data (a look, a folder): its close changes nothing.
void Drop(HANDLE h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) (void)CloseHandle(h);
}

Failure StepFailure(Operation operation, int file, int err) {
  return {MessageFor(operation, err), operation, file, err};
}

// The checks of a name before the system is asked about it: the program's name rules, and the
// lengths Windows takes. The UTF-16 form of the name in `wide`.
std::optional<Failure> CheckName(Operation operation, std::string_view name, bool wildcards,
                                 std::wstring& wide) {
  if (IsBadWindowsName(name) || (!wildcards && HasWildcards(name))) {
    return Failure{Message::kBadFileName, operation, 0, 0};
  }
  auto converted = ToWide(name);
  if (!converted) {
    return Failure{Message::kBadFileName, operation, 0, ERROR_NO_UNICODE_TRANSLATION};
  }
  wide = std::move(*converted);
  std::size_t part = 0;
  for (const wchar_t c : wide) {
    part = c == L'\\' || c == L'/' ? 0 : part + 1;
    if (part > kMaxPart) {
      return Failure{Message::kBadFileName, operation, 0, ERROR_FILENAME_EXCED_RANGE};
    }
  }
  if (!wide.empty()) {
    // The size needed, closing zero included; 0 on a failure.
    const DWORD full = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (full == 0) return StepFailure(operation, 0, LastError());
    if (full - 1 > kMaxFullPath) {
      return Failure{Message::kBadFileName, operation, 0, ERROR_FILENAME_EXCED_RANGE};
    }
  }
  // A drive that does not exist: the system would say "path not found".
  if (const char drive = DriveLetter(name); drive != 0) {
    const wchar_t root[] = {static_cast<wchar_t>(drive), L':', L'\\', L'\0'};
    if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) {
      return Failure{Message::kDeviceUnavailable, operation, 0, ERROR_INVALID_DRIVE};
    }
  }
  return std::nullopt;
}

// The final path of `h` in the form `flags` asks for; 0, or the error number.
int FinalPath(HANDLE h, DWORD flags, std::wstring& path) {
  path.assign(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                              flags | VOLUME_NAME_NT);
    if (n == 0) return LastError();
    if (n < path.size()) {
      path.resize(n);
      return 0;
    }
    path.assign(n, L'\0');  // n is the size needed then, the closing zero included
  }
}

// True for the errors of a file system that cannot name its files' paths: its names are then
// not checked against the folder, which is still held.
bool NamesNotKnown(int err) {
  return err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED ||
         err == ERROR_INVALID_PARAMETER;
}

// Whether `h` is the folder's own entry `at.base`. Returns 0, or the error number.
int CheckPlace(HANDLE h, const NameAt& at, bool& in_place) {
  in_place = true;
  if (at.folder_path.empty() || at.base == L"." || at.base == L"..") return 0;
  std::wstring normalized, opened;
  int err = FinalPath(h, FILE_NAME_NORMALIZED, normalized);
  if (err == 0) err = FinalPath(h, FILE_NAME_OPENED, opened);
  if (NamesNotKnown(err)) return 0;
  if (err != 0) return err;
  in_place = windows::InPlace(at.folder_path, normalized, opened, at.base);
  return 0;
}

// What the open handle `h` of the name `at` is. Returns 0, or the error number.
int Judge(HANDLE h, const NameAt& at, Look& look) {
  Seen seen;
  seen.file_type = GetFileType(h);
  if (seen.file_type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return LastError();
  if (seen.file_type == FILE_TYPE_DISK) {
    if (const int err = IdentityOf(h, look.id, &seen.attributes); err != 0) return err;
    if (const int err = CheckPlace(h, at, seen.in_place); err != 0) return err;
  }
  look.attributes = seen.attributes;
  look.kind = Classify(seen).kind;
  return 0;
}

// Looks at `at` without following a link. Returns 0, or the error number of a look that failed
// otherwise than by finding nothing there.
int LookAt(const NameAt& at, Look& look) {
  look = Look{};
  const HANDLE h =
      CreateFileW(at.path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Seen seen;
    seen.open_error = static_cast<DWORD>(LastError());
    return static_cast<int>(Classify(seen).error);
  }
  const int err = Judge(h, at, look);
  Drop(h);
  return err;
}

// The folder of `name`, opened now or as it was for an earlier name in the same folder, and
// the name's parts. The folder of the name looked up last stays open (and held) for the steps
// that follow.
NameAt Locate(std::string_view name) {
  NameAt at;
  const std::size_t folder_length = FolderLength(name);
  const std::string_view base = name.substr(folder_length);
  // The current folder, and the current folder of a drive ("C:" alone).
  std::string folder =
      folder_length == 0 ? std::string(1, '.') : std::string(name.substr(0, folder_length));
  if (folder_length == 2 && folder[1] == ':') folder.push_back('.');
  // The caller has checked that the name converts.
  at.path = ToWide(name).value_or(std::wstring());
  at.base = base.empty() ? std::wstring(L".") : ToWide(base).value_or(std::wstring());
  const std::wstring typed = ToWide(folder).value_or(std::wstring());
  HeldFolder& held = Files().folder;
  if (held.handle == nullptr || !SameName(held.typed, typed)) {
    // Held without FILE_SHARE_DELETE: while the run works, no program can rename, delete or
    // replace it (nor, on NTFS, a folder it is in). Only a place to look up names in: no right
    // to read it is needed.
    const HANDLE h = CreateFileW(typed.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // The folder itself missing is a path that is not there.
      at.error = LastError();
      if (at.error == ERROR_FILE_NOT_FOUND) at.error = ERROR_PATH_NOT_FOUND;
      return at;
    }
    std::wstring final_path;
    const int err = FinalPath(h, FILE_NAME_NORMALIZED, final_path);
    if (err != 0 && !NamesNotKnown(err)) {
      Drop(h);
      at.error = err;
      return at;
    }
    Drop(held.handle);
    held = {typed, h, err == 0 ? final_path : std::wstring()};
  }
  at.folder = held.handle;
  at.folder_path = held.final_path;
  return at;
}

// A plain file in a folder's listing: no folder, no device, not hidden, not a system file.
bool IsPlainEntry(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                        FILE_ATTRIBUTE_DEVICE)) == 0;
}

// The first plain file in the folder `folder` (a prefix ending in a separator, a drive prefix,
// or empty for the current folder) whose name matches `pattern`, in name order, so that the
// answer does not depend on the folder's layout.
sys::Found FindByPattern(std::string_view folder, std::string_view pattern) {
  const std::wstring search = ToWide(std::string(folder) + "*").value_or(std::wstring());
  const std::wstring wide_pattern = ToWide(pattern).value_or(std::wstring());
  WIN32_FIND_DATAW entry;
  const HANDLE find =
      FindFirstFileExW(search.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const int err = LastError();
    if (windows::IsAbsence(static_cast<DWORD>(err))) return {};
    return {{}, StepFailure(Operation::kFindFile, 0, err)};
  }
  std::wstring best;
  do {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L".." || !IsPlainEntry(entry.dwFileAttributes)) continue;
    if (!MatchesNamePattern(wide_pattern, name)) continue;
    if (!best.empty() && CompareNames(name, best) >= 0) continue;
    best = name;
  } while (FindNextFileW(find, &entry));
  const int read_error = LastError();
  if (!FindClose(find)) return {{}, StepFailure(Operation::kFindFile, 0, LastError())};
  if (read_error != ERROR_NO_MORE_FILES) {
    return {{}, StepFailure(Operation::kFindFile, 0, read_error)};
  }
  return {ToUtf8(best), std::nullopt};
}

// Whether the link `at` leads to a plain file: what it leads to is what is found.
sys::Found FollowLink(const NameAt& at, std::string_view base) {
  const HANDLE h = CreateFileW(at.path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const int err = LastError();
    if (windows::IsDanglingLink(static_cast<DWORD>(err))) return {};
    return {{}, StepFailure(Operation::kFindFile, 0, err)};
  }
  const DWORD type = GetFileType(h);
  Identity id;
  DWORD attributes = 0;
  const int err = type == FILE_TYPE_DISK ? IdentityOf(h, id, &attributes) : 0;
  Drop(h);
  if (err != 0) return {{}, StepFailure(Operation::kFindFile, 0, err)};
  if (type != FILE_TYPE_DISK || !IsPlainEntry(attributes)) return {};
  return {std::string(base), std::nullopt};
}

// The open file that is the file `id`, or 0. A failed look at an open file sets `error`.
int OpenFileThatIs(const sys::OpenFiles& open, const Identity& id, int& error) {
  for (int file = 1; file <= 2; ++file) {
    const HANDLE h = windows::ToHandle(open.handle[file]);
    if (open.handle[file] == sys::kNoHandle || GetFileType(h) != FILE_TYPE_DISK) continue;
    Identity other;
    if (const int err = IdentityOf(h, other); err != 0) {
      error = err;
      return file;
    }
    if (other == id) return file;
  }
  return 0;
}

// "File already open" when `id` is one of the files open here, for step `operation`.
std::optional<Failure> RefuseOpenFile(Operation operation, int file, const Identity& id,
                                      const sys::OpenFiles& open) {
  int err = 0;
  const int other = OpenFileThatIs(open, id, err);
  if (other == 0) return std::nullopt;
  if (err != 0) return StepFailure(operation, other, err);
  return Failure{Message::kFileAlreadyOpen, operation, file != 0 ? file : other, 0};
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
// delete, or made by a second run) is refused, and nothing is written through it: CREATE_NEW
// with FILE_FLAG_OPEN_REPARSE_POINT never follows a link, dangling or not, to create its
// target. Shared for reading only while it is written, so that a second run cannot delete it.
Opened CreateNew(int file, const NameAt& at, const sys::OpenFiles& open) {
  const HANDLE h = CreateFileW(at.path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE,
                               FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const int err = LastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return Failed(file, nullptr, err);
    Look now;
    if (const int look_err = LookAt(at, now); look_err != 0) return Failed(file, nullptr, look_err);
    return Refused(file, windows::AfterCreateFoundName(now.kind));
  }
  Look made;
  if (const int err = Judge(h, at, made); err != 0) return Failed(file, h, err);
  if (made.kind != NameKind::kRegular) {
    // Made somewhere else than in the folder held (a link on the way changed meanwhile).
    DeleteOwnFile(h);
    return Refused(file, nullptr, Message::kPathFileAccessError,
                   static_cast<int>(windows::kStoppedOnSymlink));
  }
  if (auto failure = RefuseOpenFile(Operation::kOpenBinary, file, made.id, open)) {
    Drop(h);
    return {sys::kNoHandle, FileKind::kRegular, failure};
  }
  return {windows::FromHandle(h), FileKind::kRegular, std::nullopt};
}

// Opens the device or pipe `first` was at the first look (NUL, COM1), as it is. The console is
// no output: it would show the file's bytes as text.
Opened OpenAsItIs(int file, const NameAt& at, NameKind first) {
  const HANDLE h = CreateFileW(at.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failed(file, nullptr, LastError());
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

}  // namespace

namespace windows {

int IdentityOf(HANDLE h, Identity& id, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return LastError();
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  if (attributes != nullptr) *attributes = info.dwFileAttributes;
  return 0;
}

}  // namespace windows

namespace sys {

Found FindFile(std::string_view name) {
  std::wstring wide;
  if (auto bad = CheckName(Operation::kFindFile, name, true, wide)) return {{}, bad};
  const std::string text = name.empty() ? std::string("*") : std::string(name);
  const std::size_t folder_length = FolderLength(text);
  const NameAt at = Locate(text);
  if (at.folder == nullptr) {
    // A missing folder, or a dangling link on the way: nothing there to find.
    if (windows::IsDanglingLink(static_cast<DWORD>(at.error))) return {};
    return {{}, StepFailure(Operation::kFindFile, 0, at.error)};
  }
  const std::string_view base = std::string_view(text).substr(folder_length);
  if (HasWildcards(base))
    return FindByPattern(std::string_view(text).substr(0, folder_length), base);
  Look look;
  if (const int err = LookAt(at, look); err != 0) {
    return {{}, StepFailure(Operation::kFindFile, 0, err)};
  }
  Files().first.Remember(wide, look);
  if (look.kind == NameKind::kRegular) return {std::string(base), std::nullopt};
  if (look.kind == NameKind::kLink) return FollowLink(at, base);
  return {};
}

// Each step that finds the name gone (another program removed it) ends the delete with no
// failure: what it was for is done, and the output is then created new.
std::optional<Failure> DeleteFile(std::string_view name, const OpenFiles& open) {
  std::wstring wide;
  if (auto bad = CheckName(Operation::kDeleteFile, name, false, wide)) return bad;
  // The empty name, which the system takes for no file at all.
  if (name.empty())
    return Failure{Message::kFileNotFound, Operation::kDeleteFile, 0, ERROR_FILE_NOT_FOUND};
  const NameAt at = Locate(name);
  const auto gone = [&]() -> std::optional<Failure> {
    Files().first.MarkDeleted(wide);
    return std::nullopt;
  };
  if (at.folder == nullptr) {
    if (windows::IsAbsence(static_cast<DWORD>(at.error))) return gone();
    return StepFailure(Operation::kDeleteFile, 0, at.error);
  }
  Look now;
  if (const int err = LookAt(at, now); err != 0) return StepFailure(Operation::kDeleteFile, 0, err);
  if (now.kind == NameKind::kLink) {
    // A link is never deleted: the output is no file of its own but the link's target's name.
    // One that leads to a file open here says so first.
    const HANDLE target = CreateFileW(at.path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target != INVALID_HANDLE_VALUE) {
      Identity id;
      const int err = IdentityOf(target, id);
      Drop(target);
      if (err == 0) {
        if (auto failure = RefuseOpenFile(Operation::kDeleteFile, 0, id, open)) return failure;
      }
    }
  } else if (now.kind == NameKind::kRegular) {
    if (auto failure = RefuseOpenFile(Operation::kDeleteFile, 0, now.id, open)) return failure;
  }
  const Look* first = Files().first.Find(wide);
  const bool same_as_first = first == nullptr || first->deleted ||
                             (first->kind == NameKind::kRegular && first->id == now.id);
  const Step step = windows::DecideDelete(now.kind, now.attributes, same_as_first);
  if (step.action == Step::Action::kGone) return gone();
  if (step.action == Step::Action::kRefuse) {
    return Failure{step.message, Operation::kDeleteFile, 0, static_cast<int>(step.error)};
  }
  // Deleted through a handle of its own, the same file that was looked at: one another program
  // holds shared with no one (a second run writing it) gives a sharing violation here.
  const HANDLE h = CreateFileW(at.path.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const int err = LastError();
    if (windows::IsAbsence(static_cast<DWORD>(err))) return gone();
    return StepFailure(Operation::kDeleteFile, 0, err);
  }
  Look opened;
  if (const int err = Judge(h, at, opened); err != 0) {
    Drop(h);
    return StepFailure(Operation::kDeleteFile, 0, err);
  }
  const Step again = windows::DecideDelete(opened.kind, opened.attributes, opened.id == now.id);
  if (again.action != Step::Action::kGo) {
    Drop(h);
    if (again.action == Step::Action::kGone) return gone();
    return Failure{again.message, Operation::kDeleteFile, 0, static_cast<int>(again.error)};
  }
  FILE_DISPOSITION_INFO dispose{TRUE};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose)) {
    const int err = LastError();
    Drop(h);
    return StepFailure(Operation::kDeleteFile, 0, err);
  }
  // The name goes with this close.
  if (!CloseHandle(h)) return StepFailure(Operation::kDeleteFile, 0, LastError());
  return gone();
}

Opened OpenInput(int file, std::string_view name, const OpenFiles& open) {
  std::wstring wide;
  // A bad name is a step on a name, not on the file.
  if (auto bad = CheckName(Operation::kOpenBinary, name, false, wide))
    return {kNoHandle, FileKind::kRegular, bad};
  const NameAt at = Locate(name);
  if (at.folder == nullptr) return Failed(file, nullptr, at.error);
  // Others may read and write the input while it is converted, as on any system without
  // mandatory locks, but not delete or rename it. A link is followed: what it leads to is the
  // input.
  const HANDLE h = CreateFileW(at.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failed(file, nullptr, LastError());
  // Only plain files of a disk are found: anything else is no longer the file that was.
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return Failed(file, h, LastError());
  if (type != FILE_TYPE_DISK) return Refused(file, h, Message::kFileNotFound, ERROR_FILE_NOT_FOUND);
  Identity id;
  DWORD attributes = 0;
  if (const int err = IdentityOf(h, id, &attributes); err != 0) return Failed(file, h, err);
  if (!IsPlainEntry(attributes))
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
  if (auto failure = RefuseOpenFile(Operation::kOpenBinary, file, id, open)) {
    Drop(h);
    return {kNoHandle, FileKind::kRegular, failure};
  }
  return {windows::FromHandle(h), FileKind::kRegular, std::nullopt};
}

Opened OpenOutput(int file, std::string_view name, const OpenFiles& open) {
  std::wstring wide;
  // A bad name is a step on a name, not on the file.
  if (auto bad = CheckName(Operation::kOpenBinary, name, false, wide))
    return {kNoHandle, FileKind::kRegular, bad};
  const NameAt at = Locate(name);
  if (at.folder == nullptr) return Failed(file, nullptr, at.error);
  Look now;
  if (const int err = LookAt(at, now); err != 0) return Failed(file, nullptr, err);
  Files().first.Remember(wide, now);
  const Look& first = *Files().first.Find(wide);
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

}  // namespace sys

}  // namespace zeb::platform
