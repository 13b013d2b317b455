// The decisions of the Windows file steps, made from the values the system gives (the error of
// an open, a handle's file type and attributes, its final names): what a name is, whether the
// old output may be deleted, how the output is opened, and what a failed create means. No
// system calls but the case-blind comparison of names (CompareStringOrdinal), so each decision
// can be tried with values Windows gives and wine does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/errors.h"
#include "platform/types.h"
#include "platform/windows/win.h"

namespace zeb::platform::windows {

// ERROR_STOPPED_ON_SYMLINK, not in every SDK's headers: the name is a link, not followed.
inline constexpr DWORD kStoppedOnSymlink = 681;

// kLink: a reparse point that stands for another name (a symbolic link, a junction, a mount
// point: IsReparseTagNameSurrogate), or a handle that is not the entry of that name in its folder
// (a link the system showed as its target). kDevice: a character device (NUL, COM1).
using NameKind = EntryKind;

// What one look at a name, opened without following a link (FILE_FLAG_OPEN_REPARSE_POINT),
// saw: the error of the open (0 when it opened), and of the handle its type (GetFileType), its
// attributes, its reparse tag when it is a reparse point, and whether it is the entry of that
// name in the folder held for it.
struct Seen {
  DWORD open_error = 0;
  DWORD file_type = FILE_TYPE_DISK;
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  bool in_place = true;
};

struct Classified {
  NameKind kind = NameKind::kAbsent;
  DWORD error = 0;  // an open that failed otherwise than by finding nothing: to be reported
};
Classified Classify(const Seen& seen);

// True for the errors of an open that only say nothing is there.
bool IsAbsence(DWORD error);
// True for the errors of an open that follows a link and finds nothing at its end (a dangling
// link, one the system may not follow, a loop): what the link leads to is not there.
bool IsDanglingLink(DWORD error);

// What a step on the old output or the new one is to do.
struct Step {
  enum class Action : std::uint8_t {
    kGo,          // the delete may go on
    kGone,        // nothing is there any more: nothing to delete, no failure
    kCreateNew,   // the output is created new (CREATE_NEW)
    kOpenAsItIs,  // the device or pipe that was there at the first look is opened as it is
    kRefuse,      // refused with `message` and `error`, nothing changed
  };
  Action action = Action::kRefuse;
  Message message = Message::kPathFileAccessError;
  DWORD error = 0;
};

// The delete of the old output, seen as `kind` with `attributes` now: a file of its own that may
// be written and is still the one of the first look (`same_as_first`) goes; anything else is
// kept. A link here is a name surrogate, dangling or not; the other reparse points (a cloud
// placeholder, a deduplicated or compressed file) are the files they are.
Step DecideDelete(NameKind kind, DWORD attributes, bool same_as_first);

// The open of the output, from what the name was at its first look (`first`, `deleted` when
// the run deleted it or found it removed meanwhile) and what it is now.
Step DecideOutput(NameKind first, bool deleted, NameKind now);

// A CREATE_NEW of the output that found the name taken (ERROR_FILE_EXISTS), the name then seen
// as `now`.
Step AfterCreateFoundName(NameKind now);

// True when a handle whose final paths are `normalized` (FILE_NAME_NORMALIZED) and `opened`
// (FILE_NAME_OPENED), both with the same kind of volume name, is the entry `base` of the
// folder whose final path is `folder`: the folder's own file of that name, not one a link
// leads to. `short_name` is the short (8.3) name the file system keeps for that file (empty
// when none is known): `base` may be it. Names are compared as the file system compares them,
// and `base` as Windows takes it (trailing dots and blanks dropped).
bool InPlace(std::wstring_view folder, std::wstring_view normalized, std::wstring_view opened,
             std::wstring_view base, std::wstring_view short_name);

// One entry of a folder's access list as the owner rule sees it: its type
// (ACCESS_ALLOWED_ACE_TYPE, ...), its flags (INHERIT_ONLY_ACE, ...), its rights, and whether its
// account is one the run trusts (the user running zeb, the folder's owner, SYSTEM, the
// administrators).
struct AccessEntry {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  ACCESS_MASK rights = 0;
  bool trusted = false;
};

// True when accounts other than the trusted ones may make entries in a folder with this access
// list (`has_list` false: no list at all, which lets everyone do everything).
bool OthersMayWrite(bool has_list, const AccessEntry* entries, std::size_t count);

// Whether a link (a name surrogate) is refused: it is, in a folder that others may write, when
// its owner could be had and is none of the trusted accounts. zeb then follows nothing through
// it, as the kernel's protected_symlinks does on Linux.
bool RefuseOthersLink(bool folder_shared, bool owner_known, bool owner_trusted);

}  // namespace zeb::platform::windows
