// What the steps on names share (folders.cpp, find_delete.cpp, open.cpp): the held folder of a
// name, what a name was at its first look, and the opens of a folder's entry relative to the
// held folder, so that no typed path is looked up again once its folder is held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/first_looks.h"
#include "platform/system.h"
#include "platform/windows/decisions.h"
#include "platform/windows/internal.h"
#include "platform/windows/paths.h"
#include "platform/windows/win.h"

namespace zeb::platform::windows {

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Every open by a path that might meet a named pipe: its server may identify zeb, never act as
// zeb.
inline constexpr DWORD kNoImpersonation = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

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
  std::wstring folder_path;      // the folder's final path; empty when its file system gives none
  std::wstring path;             // the whole name, for the opens that go by the path
  std::wstring base;             // its last part; "." for a name that ends in a separator
  std::wstring entry;            // `base` as Windows takes it (no trailing dots or blanks); empty
                                 // for the folder itself or its parent, which go by the path
  bool device = false;           // the null device (NUL), which only a path reaches
  int error = 0;                 // the folder could not be opened, and `folder` is null
  bool error_is_report = false;  // the folder is there but its final path failed
};

using Looks = FirstLooks<wchar_t, Look, SameName>;
// What the run's names were at their first looks.
Looks& FirstLooksOfNames();

sys::Failure StepFailure(Operation operation, int file, int err);

// Closes a handle that carried no data (a look, a folder): its close changes nothing.
void Drop(HANDLE h);

// The checks of a name before the system is asked about it: the program's name rules, and the
// lengths Windows takes. The UTF-16 form of the name in `wide`.
std::optional<sys::Failure> CheckName(Operation operation, std::string_view name, bool wildcards,
                                      std::wstring& wide);

// `base` as the Windows path rules take a last part: trailing dots and blanks dropped.
std::wstring EntryName(std::wstring_view base);

// What OpenFolderByParts gives for another user's link on the way that it did not follow.
inline constexpr int kRefusedLink = -1;
// How a folder on a name's way is held: without FILE_SHARE_DELETE, so that while the run works no
// program can rename, delete or replace it (nor, on NTFS, a folder it is in). A place to look up
// names in: no right to read it is needed.
inline constexpr ACCESS_MASK kFolderAccess = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
inline constexpr DWORD kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Opens the folder `part` (one part, no separator) of the held folder `folder` as
// OpenFolderByParts opens each part: a link there is followed unless it is another user's in a
// folder that others may write (kRefusedLink). 0, or the error number.
int OpenFolderPart(HANDLE folder, const std::wstring& part, HANDLE& h);
// Opens the folder `folder` (as typed, never empty) one part at a time, each relative to the one
// before, so that a link on the way (a name surrogate) is seen before it is followed: another
// user's link in a folder that others may write is not (kRefusedLink). A path with ".." goes by
// its path in one step. Held as Locate holds a folder (no one may rename or remove it); the
// caller closes `h`. 0, or the error number. Uses no state of the run: any thread may call it.
int OpenFolderByParts(const std::string& folder, HANDLE& h);

// The folder of `name`, opened now or as it was for an earlier name in the same folder, and
// the name's parts. The folder of the name looked up last stays open (and held).
NameAt Locate(std::string_view name);

// How an entry is opened.
struct EntryOpen {
  ACCESS_MASK access = FILE_READ_ATTRIBUTES;
  DWORD share = kShareAll;
  bool create = false;       // created new: fails when the name is taken
  bool follow_link = false;  // what a link leads to, not the link
  bool files_only = false;   // a folder is refused
  bool overlapped = false;   // reads at offsets from several threads at once
  bool sequential = false;   // read from the start to the end
  bool make_folder = false;  // with `create`: a folder is made, not a file
  bool exact_case = false;   // the name as a listing gave it: no other case of it is taken
};
// Opens the entry `at` names: relative to the held folder (NtCreateFile) for a folder's own
// entry, by the path for the null device, the folder itself and its parent. 0, or the error
// number; `h` is then INVALID_HANDLE_VALUE.
int OpenEntry(const NameAt& at, const EntryOpen& how, HANDLE& h);

// Opens the held folder of `at` once more, with `access`, through its handle (not its path).
// 0, or the error number.
int ReopenFolder(const NameAt& at, ACCESS_MASK access, HANDLE& h);

// "Path/File access error" for a link `at` (a name surrogate) in a folder that others may write,
// owned by none of the accounts the run trusts (the user, the folder's owner, SYSTEM, the
// administrators), when its owner and the folder's access list can be had.
std::optional<sys::Failure> RefuseOthersLinkAt(const NameAt& at, Operation operation);

// Renames the file `h` to the bare name `name` in the folder `folder` (FileRenameInformation
// with the folder as its root, through ntdll: a bare name is never taken as one in the current
// folder); over another file only with `replace`. 0, or the error number.
int RenameEntry(HANDLE h, HANDLE folder, std::wstring_view name, bool replace = false);

// What the open handle `h` of the name `at` is. Returns 0, or the error number.
int Judge(HANDLE h, const NameAt& at, Look& look);

// Looks at `at` without following a link. Returns 0, or the error number of a look that failed
// otherwise than by finding nothing there.
int LookAt(const NameAt& at, Look& look);

// "File already open" when `id` is one of the files open here, for step `operation`.
std::optional<sys::Failure> RefuseOpenFile(Operation operation, int file, const Identity& id,
                                           const sys::OpenFiles& open);

// A plain file in a folder's listing: no folder, no device, not hidden, not a system file.
bool IsPlainEntry(DWORD attributes);

// The name of the folder's entry `h` is, as its file system keeps it (the long name when it was
// opened by its short one); `typed` when the file system does not say.
std::wstring EntryNameOf(HANDLE h, const std::wstring& typed);

// A file set aside: renamed to a hidden name of its own in its folder and marked for deletion,
// so that its name is free at once even while other programs hold it open sharing delete (a
// virus scanner, an indexer, a sync client).
struct SetAside {
  std::wstring name;        // zeb: the output's name as typed
  std::wstring original;    // its last part, to rename it back to
  HANDLE handle = nullptr;  // opened for DELETE; null when nothing is set aside
  HANDLE folder = nullptr;  // the folder it is in (a handle of its own)
  DWORD attributes = 0;     // its attributes before it was hidden
};
// Sets the file `h` aside (opened for DELETE, FILE_READ_ATTRIBUTES and FILE_WRITE_ATTRIBUTES:
// the entry `at` names, with `attributes`), keeping `h` in `aside`. Nothing changed when it
// fails. 0, or the error number. Any thread may call it.
int SetFileAside(HANDLE h, const NameAt& at, DWORD attributes, SetAside& aside);
// Ends `aside`, whose name another file took (`replaced`: the old file goes, at once where the
// file system deletes as POSIX does, else when the last program that holds it lets go) or could
// not take (it is put back under its name).
void EndFileAside(SetAside& aside, bool replaced);

// The old output set aside by DeleteFile (renamed to a hidden name of its own in the same
// folder, marked for deletion): the create of the new output ends it, by success or failure.
// Succeeded: the old file goes (at once where the file system deletes as POSIX does, else when
// the last program that holds it lets go). Failed: it is put back under its name.
void EndSetAside(std::wstring_view wide_name, bool created);
// The entry's own name of the old output of `wide_name` while it is set aside, else empty: the
// new output takes it, so that a short name typed replaces the file under its long name.
std::wstring NameSetAside(std::wstring_view wide_name);

}  // namespace zeb::platform::windows
