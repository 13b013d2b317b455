#include "platform/windows/decisions.h"

#include "platform/windows/paths.h"

namespace zeb::platform::windows {

namespace {

Step Refuse(DWORD error, Message message = Message::kPathFileAccessError) {
  return {Step::Action::kRefuse, message, error};
}

// What is there when a file of the run's own was to be created, or what the name was at its
// first look when that was no file to write: never written through.
Step RefuseWhatIsThere(NameKind now) {
  switch (now) {
    case NameKind::kLink:
      return Refuse(kStoppedOnSymlink);
    case NameKind::kFolder:
      return Refuse(ERROR_ACCESS_DENIED);
    case NameKind::kAbsent:
    case NameKind::kRegular:
    case NameKind::kHidden:
    case NameKind::kDevice:
    case NameKind::kPipe:
    case NameKind::kOther:
      break;
  }
  return Refuse(ERROR_FILE_EXISTS);
}

// The last part of a final path: what follows its last "\".
std::wstring_view LastPart(std::wstring_view path) {
  const std::size_t slash = path.rfind(L'\\');
  return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

std::wstring_view Parent(std::wstring_view path) {
  const std::size_t slash = path.rfind(L'\\');
  return slash == std::wstring_view::npos ? std::wstring_view() : path.substr(0, slash);
}

}  // namespace

bool IsAbsence(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NO_MORE_FILES:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_NAME:
      return true;
    default:
      return false;
  }
}

bool IsDanglingLink(DWORD error) {
  // ERROR_CANT_ACCESS_FILE: a link the system may not follow here (a policy, a filter that is
  // not there); ERROR_CANT_RESOLVE_FILENAME: too many links in a row, or a loop.
  return IsAbsence(error) || error == ERROR_CANT_ACCESS_FILE ||
         error == ERROR_CANT_RESOLVE_FILENAME;
}

Classified Classify(const Seen& seen) {
  if (seen.open_error != 0) {
    if (IsAbsence(seen.open_error)) return {NameKind::kAbsent, 0};
    return {NameKind::kAbsent, seen.open_error};
  }
  // The type first: a device's attributes say nothing (wine gives NUL the folder attribute).
  switch (seen.file_type) {
    case FILE_TYPE_CHAR:
      return {NameKind::kDevice, 0};
    case FILE_TYPE_PIPE:
      return {NameKind::kPipe, 0};
    case FILE_TYPE_DISK:
      break;
    default:
      return {NameKind::kDevice, 0};  // FILE_TYPE_REMOTE, FILE_TYPE_UNKNOWN: no file of a disk
  }
  // Only a reparse point that stands for another name is a link (a symbolic link, a junction,
  // a mount point); the kinds a filter makes (a cloud placeholder, a deduplicated or compressed
  // file) are the files or folders they are.
  const bool surrogate = (seen.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                         IsReparseTagNameSurrogate(seen.reparse_tag);
  if (surrogate || !seen.in_place) return {NameKind::kLink, 0};
  if ((seen.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {NameKind::kFolder, 0};
  if ((seen.attributes & FILE_ATTRIBUTE_DEVICE) != 0) return {NameKind::kDevice, 0};
  if ((seen.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
    return {NameKind::kHidden, 0};
  }
  return {NameKind::kRegular, 0};
}

Step DecideDelete(NameKind kind, DWORD attributes, bool same_as_first) {
  switch (kind) {
    case NameKind::kAbsent:
      return {Step::Action::kGone, Message::kPathFileAccessError, 0};
    case NameKind::kLink:
      return Refuse(kStoppedOnSymlink);
    case NameKind::kRegular:
      break;
    case NameKind::kFolder:
    case NameKind::kHidden:
    case NameKind::kDevice:
    case NameKind::kPipe:
    case NameKind::kOther:
      return Refuse(ERROR_ACCESS_DENIED);
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return Refuse(ERROR_ACCESS_DENIED);
  // Put in its place since the first look, by another program: not the file to delete.
  if (!same_as_first) return Refuse(ERROR_BUSY, Message::kPermissionDenied);
  return {Step::Action::kGo, Message::kPathFileAccessError, 0};
}

Step DecideOutput(NameKind first, bool deleted, NameKind now) {
  if (deleted || first == NameKind::kAbsent || first == NameKind::kRegular) {
    // A name the run deleted, or where nothing was: created new or not at all.
    if (now == NameKind::kAbsent)
      return {Step::Action::kCreateNew, Message::kPathFileAccessError, 0};
    return RefuseWhatIsThere(now);
  }
  if (first == NameKind::kDevice || first == NameKind::kPipe) {
    if (now == first) return {Step::Action::kOpenAsItIs, Message::kPathFileAccessError, 0};
    return Refuse(ERROR_BUSY, Message::kPermissionDenied);  // replaced since the first look
  }
  // A link, a folder, or a hidden or system file (one the program did not find, so never
  // deleted): never written.
  return RefuseWhatIsThere(first);
}

Step AfterCreateFoundName(NameKind now) {
  // Something is there, if only to a create (a dangling link wine shows as nothing).
  return RefuseWhatIsThere(now == NameKind::kAbsent ? NameKind::kRegular : now);
}

bool InPlace(std::wstring_view folder, std::wstring_view normalized, std::wstring_view opened,
             std::wstring_view base, std::wstring_view short_name) {
  while (!base.empty() && (base.back() == L'.' || base.back() == L' ')) base.remove_suffix(1);
  // A volume's root ends in its separator (\Device\HarddiskVolume2\).
  if (!folder.empty() && folder.back() == L'\\') folder.remove_suffix(1);
  if (base.empty() || !SameName(Parent(normalized), folder)) return false;
  return SameName(LastPart(opened), base) || SameName(LastPart(normalized), base) ||
         (!short_name.empty() && SameName(short_name, base));
}

bool OthersMayWrite(bool has_list, const AccessEntry* entries, std::size_t count) {
  if (!has_list) return true;
  // The rights that make an entry: a file, a folder (a junction is one), or all of them.
  constexpr ACCESS_MASK kMakesEntries =
      FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;
  for (std::size_t i = 0; i < count; ++i) {
    const AccessEntry& e = entries[i];
    // Only what is allowed counts, and only on the folder itself, not on what it will hold.
    if (e.type != ACCESS_ALLOWED_ACE_TYPE || (e.flags & INHERIT_ONLY_ACE) != 0) continue;
    if (!e.trusted && (e.rights & kMakesEntries) != 0) return true;
  }
  return false;
}

bool RefuseOthersLink(bool folder_shared, bool owner_known, bool owner_trusted) {
  return folder_shared && owner_known && !owner_trusted;
}

}  // namespace zeb::platform::windows
