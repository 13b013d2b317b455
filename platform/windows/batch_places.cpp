// The folders of a run on Windows: each held as a handle and reached from its parent's handle by
// its last part (NtCreateFile with RootDirectory: no path is looked up again, whatever its
// length), a folder or file that -r listed without following a reparse point and checked
// against the identity the listing gave; listed through its own handle. A folder given by its
// path is opened one part at a time (windows/folders.cpp).
#include <cstring>
#include <string>
#include <vector>

#include "platform/batch.h"
#include "platform/names.h"
#include "platform/system.h"
#include "platform/windows/batch_steps.h"
#include "platform/windows/folders.h"
#include "platform/windows/internal.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform::batch {

namespace {

using steps::AttributesOf;
using steps::FolderError;
using steps::IsAbsent;
using steps::IsLink;
using steps::SystemProblem;
using windows::Drop;
using windows::EntryOpen;
using windows::FromHandle;
using windows::LastError;
using windows::NameAt;
using windows::OpenEntry;
using windows::ToHandle;

// FILE_ID_EXTD_DIR_INFO and its classes, not in the headers for the Windows version this is
// built for: a listing with the 128-bit ids of FILE_ID_INFO (Windows 8 and later).
constexpr auto kExtendedList = static_cast<FILE_INFO_BY_HANDLE_CLASS>(19);
constexpr auto kExtendedListFromStart = static_cast<FILE_INFO_BY_HANDLE_CLASS>(20);
struct ExtendedEntry {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime, LastAccessTime, LastWriteTime, ChangeTime;
  LARGE_INTEGER EndOfFile, AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;
  ULONG EaSize;
  ULONG ReparsePointTag;
  BYTE FileId[16];
  WCHAR FileName[1];
};

// The entries of a listing are read this many bytes at a time: room for many, and for one of
// the longest name.
constexpr std::size_t kListBlock = 64 * 1024;

// Opens the entry `name` of the held folder `folder` as a listing gave it: that very name, and a
// reparse point itself, never what it leads to. 0, or the error number.
int OpenListed(HANDLE folder, std::string_view name, EntryOpen how, HANDLE& h) {
  h = INVALID_HANDLE_VALUE;
  const auto wide = ToWide(name);
  if (!wide || wide->empty()) return ERROR_INVALID_NAME;
  NameAt at;
  at.folder = folder;
  at.entry = *wide;
  how.follow_link = false;
  how.exact_case = true;
  return OpenEntry(at, how, h);
}

// Opens the output folder `name` of the held folder `folder` by the rules of an output's way (a
// link followed unless it is another user's where others may write); with `make`, made there
// first when it is missing (one made meanwhile by another run is taken). 0, or the error number.
int OpenOutputFolder(HANDLE folder, std::string_view name, bool make, HANDLE& h) {
  h = INVALID_HANDLE_VALUE;
  const std::wstring part = windows::EntryName(ToWide(name).value_or(std::wstring()));
  if (part.empty()) return ERROR_INVALID_NAME;  // no name, or dots alone
  int err = windows::OpenFolderPart(folder, part, h);
  if (err == 0 || !make || !IsAbsent(err)) return FolderError(err);
  NameAt at;
  at.folder = folder;
  at.entry = part;
  EntryOpen how;
  how.create = true;
  how.make_folder = true;
  HANDLE made;
  err = OpenEntry(at, how, made);
  if (err != 0 && err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) return err;
  if (err == 0) Drop(made);
  return FolderError(windows::OpenFolderPart(folder, part, h));
}

// True when `opened` is the file a listing gave as `listed`: the same file id, on the same
// volume where both are known (wine gives a file past the Linux path limit the volume 0).
bool IsListed(const Identity& opened, const Identity& listed) {
  return opened.inode == listed.inode && opened.inode_high == listed.inode_high &&
         (opened.device == listed.device || opened.device == 0 || listed.device == 0);
}

// Checks that `h`, opened as a folder of the run, is one: with `listed`, the entry itself and not
// a link put in its place; once `known`, the folder `identity` says, else that is learned. Closes
// `h` when it is not.
std::optional<Problem> CheckFolder(HANDLE h, bool listed, bool& known, Identity& identity) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  Identity id;
  int err = AttributesOf(h, tag);
  if (err == 0) err = windows::IdentityOf(h, id);
  std::optional<Problem> problem;
  if (err != 0) {
    problem = SystemProblem(err);
  } else if ((listed && IsLink(tag)) || (known && !IsListed(id, identity))) {
    problem = Problem{Reason::kReplaced, 0};
  } else if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    problem = listed ? Problem{Reason::kReplaced, 0} : SystemProblem(ERROR_DIRECTORY);
  }
  if (problem) {
    Drop(h);
    return problem;
  }
  identity = id;
  known = true;
  return std::nullopt;
}

// What an entry of a listing is, by its attributes and reparse tag: links are not followed, nor
// is a reparse point the listing gives no tag for (wine's links to folders).
Kind ListedKind(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (reparse_tag == 0 || IsReparseTagNameSurrogate(reparse_tag))) {
    return Kind::kLink;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::kFolder;
  return attributes & FILE_ATTRIBUTE_DEVICE ? Kind::kOther : Kind::kRegular;
}

// Reads the listing of the folder `h` from its start into `entries`, the identity of each on the
// folder's volume `volume`: with 128-bit ids where the system gives them, else the 64-bit ones
// (Windows 7, wine), as IdentityOf gives a file's. 0, or the error number.
int ReadListing(HANDLE h, std::uint64_t volume, std::vector<Found>& entries) {
  std::vector<LONGLONG> block(kListBlock / sizeof(LONGLONG));  // aligned as the entries must be
  const auto size = static_cast<DWORD>(block.size() * sizeof(LONGLONG));
  bool extended = true, first = true;
  for (;;) {
    const FILE_INFO_BY_HANDLE_CLASS kind =
        extended ? (first ? kExtendedListFromStart : kExtendedList)
                 : (first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo);
    if (!GetFileInformationByHandleEx(h, kind, block.data(), size)) {
      const int err = LastError();
      if (first && extended && err == ERROR_INVALID_PARAMETER) {
        extended = false;  // a system without the listing of 128-bit ids
        continue;
      }
      // The end; on the first call, a folder with no entries at all (a root).
      return err == ERROR_NO_MORE_FILES || (first && err == ERROR_FILE_NOT_FOUND) ? 0 : err;
    }
    first = false;
    const auto* at = reinterpret_cast<const unsigned char*>(block.data());
    for (ULONG next = 1; next != 0; at += next) {
      Found found;
      DWORD attributes = 0, tag = 0;
      std::wstring_view name;
      std::uint64_t low = 0, high = 0;
      if (extended) {
        const auto* entry = reinterpret_cast<const ExtendedEntry*>(at);
        next = entry->NextEntryOffset;
        attributes = entry->FileAttributes;
        tag = entry->ReparsePointTag;
        name = {entry->FileName, entry->FileNameLength / sizeof(WCHAR)};
        std::memcpy(&low, entry->FileId, sizeof low);
        std::memcpy(&high, entry->FileId + sizeof low, sizeof high);
        found.size = entry->EndOfFile.QuadPart;
      } else {
        const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
        next = entry->NextEntryOffset;
        attributes = entry->FileAttributes;
        tag = entry->EaSize;  // a reparse point's tag, where the attributes say it is one
        name = {entry->FileName, entry->FileNameLength / sizeof(WCHAR)};
        low = static_cast<std::uint64_t>(entry->FileId.QuadPart);
        found.size = entry->EndOfFile.QuadPart;
      }
      if (name == L"." || name == L"..") continue;
      found.name = ToUtf8(name);
      found.kind = ListedKind(attributes, tag);
      found.identity = {volume, low, high};
      entries.push_back(std::move(found));
    }
  }
}

}  // namespace

std::size_t RoomForDescriptors() {
  return std::size_t{1} << 24;  // handles have no limit of their own here
}

std::optional<Problem> Places::OpenRoot(Index place, std::intptr_t& handle) {
  Node& node = nodes_[place];
  Folder folder;
  if (auto problem = folder.Open(node.name, node.make)) return problem;
  if (node.known && folder.identity() != node.identity) return Problem{Reason::kReplaced, 0};
  node.identity = folder.identity();
  node.known = true;
  handle = folder.handle_;
  folder.handle_ = -1;
  return std::nullopt;
}

std::optional<Problem> Places::OpenFromParent(Index place, std::intptr_t parent,
                                              std::intptr_t& handle) {
  Node& node = nodes_[place];
  // A device's name (CON, aux.d) names no folder, as in a path typed.
  if (platform::NamesDevice(node.name)) return SystemProblem(ERROR_INVALID_NAME);
  HANDLE h = INVALID_HANDLE_VALUE;
  int err = 0;
  if (node.output) {
    err = OpenOutputFolder(ToHandle(parent), node.name, node.make, h);
  } else {
    EntryOpen how;
    how.access = windows::kFolderAccess;
    how.share = windows::kFolderShare;
    err = OpenListed(ToHandle(parent), node.name, how, h);
  }
  if (err != 0) return SystemProblem(err);
  if (auto problem = CheckFolder(h, !node.output, node.known, node.identity)) return problem;
  handle = FromHandle(h);
  return std::nullopt;
}

std::optional<Problem> Places::OpenFromChild(Index, std::intptr_t, std::intptr_t&) {
  return SystemProblem(ERROR_PATH_NOT_FOUND);  // no ".." relative to a handle: the way down
}

std::optional<Problem> Places::Duplicate(Index place, std::intptr_t& handle) {
  std::lock_guard lock(mutex_);
  std::intptr_t held = -1;
  if (auto problem = Reach(place, held)) return problem;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), ToHandle(held), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return SystemProblem(LastError());
  }
  handle = FromHandle(copy);
  return std::nullopt;
}

std::optional<Problem> Places::List(Index place, std::vector<Found>& entries) {
  // The folder opened once more through its held handle: a listing of its own, from the start.
  HANDLE h = INVALID_HANDLE_VALUE;
  std::uint64_t volume = 0;
  {
    std::lock_guard lock(mutex_);
    std::intptr_t held = -1;
    if (auto problem = Reach(place, held)) return problem;
    NameAt at;
    at.folder = ToHandle(held);
    if (const int err = windows::ReopenFolder(at, FILE_LIST_DIRECTORY, h); err != 0) {
      return SystemProblem(err);
    }
    volume = nodes_[place].identity.device;
  }
  const int err = ReadListing(h, volume, entries);
  Drop(h);  // a folder opened only to be listed: nothing to lose
  if (err != 0) return SystemProblem(err);
  return std::nullopt;
}

std::optional<Problem> Input::Open(Places& places, Places::Index folder, std::string_view base,
                                   const Identity& listed) {
  // A device (CON, con.zeb) is no file, whatever is in the folder: zeb's rule.
  if (platform::NamesDevice(base)) return SystemProblem(ERROR_INVALID_NAME);
  std::intptr_t at = -1;
  if (auto problem = places.Duplicate(folder, at)) return problem;
  // As Reading() opens an input: others may read and write it, not delete, rename or replace it.
  EntryOpen how;
  how.access = GENERIC_READ;
  how.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  how.sequential = true;
  HANDLE h;
  const int err = OpenListed(ToHandle(at), base, how, h);
  steps::CloseQuietly(at);
  if (err != 0) return SystemProblem(err);
  handle_ = FromHandle(h);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (const int e = AttributesOf(h, tag); e != 0) return SystemProblem(e);
  if (IsLink(tag) || (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Problem{Reason::kReplaced, 0};
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A reparse point of another kind (a file kept in the cloud, a deduplicated one): opened
    // again through its handle, so that the file system's filter gives its data.
    const HANDLE served = ReOpenFile(h, how.access, how.share, FILE_FLAG_SEQUENTIAL_SCAN);
    if (served == INVALID_HANDLE_VALUE) return SystemProblem(LastError());
    steps::CloseQuietly(handle_);
    h = served;
  }
  if (auto problem = KeptInput::Keep(*this, h)) return problem;
  if (!IsListed(identity_, listed)) return Problem{Reason::kReplaced, 0};
  return std::nullopt;
}

std::optional<Problem> Folder::Open(Places& places, Places::Index place) {
  if (auto problem = places.Duplicate(place, handle_)) return problem;
  path_ = places.Name(place);
  if (path_.empty()) path_.push_back('.');
  std::lock_guard lock(places.mutex_);
  identity_ = places.nodes_[place].identity;
  return std::nullopt;
}

}  // namespace zeb::platform::batch
