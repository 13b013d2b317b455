// FindFile and DeleteFile on Windows. The old output is not deleted in place: it is renamed to a
// hidden name of its own in the same folder and marked for deletion, so that its name is free
// at once even while other programs hold it open (a virus scanner, an indexer, a sync client:
// all share delete), and put back when the new output cannot be created.
#include <optional>
#include <string>

#include "platform/error_map.h"
#include "platform/names.h"
#include "platform/windows/folders.h"
#include "platform/windows/wide.h"

namespace zeb::platform {

namespace {

using sys::Failure;
using windows::Drop;
using windows::EntryOpen;
using windows::LastError;
using windows::Look;
using windows::NameAt;
using windows::NameKind;
using windows::Step;
using windows::StepFailure;

// Not in the headers for the Windows version this is built for.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1, kDispositionPosix = 0x2;
struct DispositionInfoEx {  // FILE_DISPOSITION_INFO_EX
  DWORD Flags;
};

using windows::SetAside;

// zeb's old output while it is set aside.
SetAside& Aside() {
  static SetAside* const aside = new SetAside;
  return *aside;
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
    if (name == L"." || name == L".." || !windows::IsPlainEntry(entry.dwFileAttributes)) continue;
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

// The file the link `at` leads to, when it is one: its identity, and whether it is a plain
// file. 0, an error of a link that leads nowhere (`dangling`), or another error number.
int FollowLink(const NameAt& at, Identity& id, bool& plain, bool& dangling) {
  EntryOpen how;
  how.follow_link = true;
  HANDLE h;
  plain = dangling = false;
  if (const int err = windows::OpenEntry(at, how, h); err != 0) {
    dangling = windows::IsDanglingLink(static_cast<DWORD>(err));
    return err;
  }
  const DWORD type = GetFileType(h);
  DWORD attributes = 0;
  const int err = type == FILE_TYPE_DISK ? windows::IdentityOf(h, id, &attributes) : 0;
  Drop(h);
  plain = err == 0 && type == FILE_TYPE_DISK && windows::IsPlainEntry(attributes);
  return err;
}

// A hidden name in the folder of the old output that nothing else has: the process's number
// and a count, tried until one is free.
std::wstring AsideName(unsigned attempt) {
  return L".zeb-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt) +
         L".old";
}

int SetAttributes(HANDLE h, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // times of 0 are left as they are
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) ? 0 : LastError();
}

int MarkForDeletion(HANDLE h, bool deleted) {
  FILE_DISPOSITION_INFO dispose{static_cast<BOOLEAN>(deleted ? TRUE : FALSE)};
  return SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose) ? 0
                                                                                      : LastError();
}

}  // namespace

namespace windows {

std::wstring EntryNameOf(HANDLE h, const std::wstring& typed) {
  std::string buffer(sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t), '\0');
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (!GetFileInformationByHandleEx(h, FileNameInfo, info, static_cast<DWORD>(buffer.size()))) {
    return typed;
  }
  const std::wstring_view path(info->FileName, info->FileNameLength / sizeof(wchar_t));
  const std::wstring_view last = path.substr(path.find_last_of(L"\\/") + 1);
  return last.empty() ? typed : std::wstring(last);
}

}  // namespace windows

namespace {

using windows::EntryNameOf;

}  // namespace

namespace windows {

int SetFileAside(HANDLE h, const NameAt& at, DWORD attributes, SetAside& aside) {
  const std::wstring original = EntryNameOf(h, at.entry);
  // Its own handle of the folder: the held one may change to another folder meanwhile.
  HANDLE folder = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), at.folder, GetCurrentProcess(), &folder, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return LastError();
  }
  int err = ERROR_FILE_EXISTS;
  for (unsigned attempt = 0; attempt < 100 && err == ERROR_FILE_EXISTS; ++attempt) {
    err = windows::RenameEntry(h, folder, AsideName(attempt));
    if (err == ERROR_ALREADY_EXISTS) err = ERROR_FILE_EXISTS;
  }
  if (err == 0) {
    err = SetAttributes(h, attributes | FILE_ATTRIBUTE_HIDDEN);
    if (err == 0) err = MarkForDeletion(h, true);
    if (err != 0) {
      // Back as it was: the name is still free, no other file can have taken it but by a race
      // that the create of the new output would meet the same way.
      (void)SetAttributes(h, attributes);
      (void)windows::RenameEntry(h, folder, original);
    }
  }
  if (err != 0) {
    Drop(folder);
    return err;
  }
  aside = {std::wstring(), original, h, folder, attributes};
  return 0;
}

void EndFileAside(SetAside& aside, bool replaced) {
  if (aside.handle == nullptr) return;
  if (replaced) {
    // Gone at once where the file system deletes as POSIX does; else when the last program
    // that holds it lets go (it was marked so when it was set aside).
    DispositionInfoEx posix{kDispositionDelete | kDispositionPosix};
    (void)SetFileInformationByHandle(aside.handle, kDispositionInfoEx, &posix, sizeof posix);
  } else {
    // The new file could not take the name: the old one stays under it. What is reported is
    // that failure; a step here that fails too leaves the old file hidden, never deleted.
    if (MarkForDeletion(aside.handle, false) == 0 &&
        windows::RenameEntry(aside.handle, aside.folder, aside.original) == 0) {
      (void)SetAttributes(aside.handle, aside.attributes);
    }
  }
  Drop(aside.handle);
  Drop(aside.folder);
  aside = SetAside{};
}

std::wstring NameSetAside(std::wstring_view wide_name) {
  const SetAside& aside = Aside();
  if (aside.handle == nullptr || !SameName(aside.name, wide_name)) return {};
  return aside.original;
}

void EndSetAside(std::wstring_view wide_name, bool created) {
  SetAside& aside = Aside();
  if (aside.handle == nullptr || !SameName(aside.name, wide_name)) return;
  EndFileAside(aside, created);
}

}  // namespace windows

namespace sys {

Found FindFile(std::string_view name) {
  std::wstring wide;
  if (auto bad = windows::CheckName(Operation::kFindFile, name, true, wide)) return {{}, bad};
  const std::string text = name.empty() ? std::string("*") : std::string(name);
  const std::size_t folder_length = FolderLength(text);
  const NameAt at = windows::Locate(text);
  if (at.folder == nullptr) {
    // A missing folder, or a dangling link on the way: nothing there to find.
    if (!at.error_is_report && windows::IsDanglingLink(static_cast<DWORD>(at.error))) return {};
    return {{}, StepFailure(Operation::kFindFile, 0, at.error)};
  }
  const std::string_view base = std::string_view(text).substr(folder_length);
  if (HasWildcards(base))
    return FindByPattern(std::string_view(text).substr(0, folder_length), base);
  Look look;
  if (const int err = windows::LookAt(at, look); err != 0) {
    return {{}, StepFailure(Operation::kFindFile, 0, err)};
  }
  windows::FirstLooksOfNames().Remember(wide, look);
  if (look.kind == NameKind::kRegular) return {std::string(base), std::nullopt};
  if (look.kind != NameKind::kLink) return {};
  // Another user's link in a folder that others may write is not followed.
  if ((look.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (auto refused = windows::RefuseOthersLinkAt(at, Operation::kFindFile)) {
      return {{}, refused};
    }
  }
  // What a link leads to is what is found, when it is a plain file.
  Identity id;
  bool plain = false, dangling = false;
  if (const int err = FollowLink(at, id, plain, dangling); err != 0) {
    if (dangling) return {};
    return {{}, StepFailure(Operation::kFindFile, 0, err)};
  }
  if (!plain) return {};
  return {std::string(base), std::nullopt};
}

// Each step that finds the name gone (another program removed it) ends the delete with no
// failure: what it was for is done, and the output is then created new.
std::optional<Failure> DeleteFile(std::string_view name, const OpenFiles& open) {
  std::wstring wide;
  if (auto bad = windows::CheckName(Operation::kDeleteFile, name, false, wide)) return bad;
  // The empty name, which the system takes for no file at all.
  if (name.empty())
    return Failure{Message::kFileNotFound, Operation::kDeleteFile, 0, ERROR_FILE_NOT_FOUND};
  const NameAt at = windows::Locate(name);
  const auto gone = [&]() -> std::optional<Failure> {
    windows::FirstLooksOfNames().MarkDeleted(wide);
    return std::nullopt;
  };
  if (at.folder == nullptr) {
    if (!at.error_is_report && windows::IsAbsence(static_cast<DWORD>(at.error))) return gone();
    return StepFailure(Operation::kDeleteFile, 0, at.error);
  }
  Look now;
  if (const int err = windows::LookAt(at, now); err != 0) {
    return StepFailure(Operation::kDeleteFile, 0, err);
  }
  if (now.kind == NameKind::kLink) {
    // A link is never deleted: the output is no file of its own but the link's target's name.
    // One that leads to a file open here says so first.
    Identity id;
    bool plain = false, dangling = false;
    if (FollowLink(at, id, plain, dangling) == 0) {
      if (auto failure = windows::RefuseOpenFile(Operation::kDeleteFile, 0, id, open)) {
        return failure;
      }
    }
  } else if (now.kind == NameKind::kRegular) {
    if (auto failure = windows::RefuseOpenFile(Operation::kDeleteFile, 0, now.id, open)) {
      return failure;
    }
  }
  const Look* first = windows::FirstLooksOfNames().Find(wide);
  const bool same_as_first = first == nullptr || first->deleted ||
                             (first->kind == NameKind::kRegular && first->id == now.id);
  const Step step = windows::DecideDelete(now.kind, now.attributes, same_as_first);
  if (step.action == Step::Action::kGone) return gone();
  if (step.action == Step::Action::kRefuse) {
    return Failure{step.message, Operation::kDeleteFile, 0, static_cast<int>(step.error)};
  }
  // Set aside through a handle of its own, the same file that was looked at: one another
  // program holds shared with no one (a second run writing it) gives a sharing violation here.
  EntryOpen how;
  how.access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  how.files_only = true;
  HANDLE h;
  if (const int err = windows::OpenEntry(at, how, h); err != 0) {
    if (windows::IsAbsence(static_cast<DWORD>(err))) return gone();
    return StepFailure(Operation::kDeleteFile, 0, err);
  }
  Look opened;
  if (const int err = windows::Judge(h, at, opened); err != 0) {
    Drop(h);
    return StepFailure(Operation::kDeleteFile, 0, err);
  }
  const Step again = windows::DecideDelete(opened.kind, opened.attributes, opened.id == now.id);
  if (again.action != Step::Action::kGo) {
    Drop(h);
    if (again.action == Step::Action::kGone) return gone();
    return Failure{again.message, Operation::kDeleteFile, 0, static_cast<int>(again.error)};
  }
  windows::EndSetAside(Aside().name, false);  // one set aside at a time
  if (const int err = windows::SetFileAside(h, at, opened.attributes, Aside()); err != 0) {
    Drop(h);
    return StepFailure(Operation::kDeleteFile, 0, err);
  }
  Aside().name = wide;
  return gone();
}

bool AwaitFreedSpace(int) {
  // The old output's space is freed when it is deleted or set aside: nothing is left to wait for.
  return false;
}

}  // namespace sys

}  // namespace zeb::platform
