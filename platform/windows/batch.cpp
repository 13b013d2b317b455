// The batch's file services on Windows, through the layer's own steps on names (folders.h): the
// folder of every name is opened one part at a time (another user's link in a folder others
// may write is refused before it is followed), and every step on a name is an open relative to
// that held folder. The new file of an output is created beside it relative to the output's
// held folder, flushed, and renamed by its handle over the output's name in that folder
// (batch_output.cpp).
#include "platform/batch.h"

#include <string>

#include "platform/system.h"
#include "platform/windows/batch_steps.h"
#include "platform/windows/folders.h"
#include "platform/windows/internal.h"
#include "platform/windows/paths.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform::batch {

using windows::Drop;
using windows::EntryOpen;
using windows::FromHandle;
using windows::LastError;
using windows::OpenEntry;

namespace steps {

Problem SystemProblem(int error) {
  return {Reason::kSystem, error};
}

void CloseQuietly(std::intptr_t& handle) {
  if (handle != -1) (void)sys::Close(handle);
  handle = -1;
}

bool IsInput(const Identity& id, const Input& input) {
  return windows::IsSameFile(id, input.identity());
}

bool IsAbsent(int error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

int FolderError(int error) {
  return error == windows::kRefusedLink ? ERROR_ACCESS_DENIED : error;
}

void Name(Place& place, const std::wstring& folder_path, std::wstring_view base) {
  place.at.path = folder_path;
  if (!folder_path.empty() && folder_path.back() != L'\\' && folder_path.back() != L'/') {
    place.at.path += L'\\';
  }
  place.at.path += base;
  place.at.base = base.empty() ? std::wstring(L".") : std::wstring(base);
  place.at.entry = windows::EntryName(place.at.base);
}

int AttributesOf(HANDLE h, FILE_ATTRIBUTE_TAG_INFO& tag) {
  return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ? 0 : LastError();
}

bool IsLink(const FILE_ATTRIBUTE_TAG_INFO& tag) {
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         IsReparseTagNameSurrogate(tag.ReparseTag);
}

Kind KindOf(HANDLE h, const FILE_ATTRIBUTE_TAG_INFO& tag) {
  if (IsLink(tag)) return Kind::kLink;
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::kFolder;
  return GetFileType(h) == FILE_TYPE_DISK ? Kind::kRegular : Kind::kOther;
}

}  // namespace steps

namespace {

using steps::AttributesOf;
using steps::CloseQuietly;
using steps::FolderError;
using steps::IsAbsent;
using steps::IsLink;
using steps::KindOf;
using steps::Name;
using steps::Place;
using steps::SystemProblem;

// Opens the folder of `name` and names its last part. 0, or the error number.
int Locate(std::string_view name, Place& place) {
  const auto wide = ToWide(name);
  if (!wide) return ERROR_INVALID_NAME;
  const std::size_t folder_length = platform::FolderLength(name);
  const std::string folder =
      folder_length == 0 ? std::string(1, '.') : std::string(name.substr(0, folder_length));
  HANDLE h = nullptr;
  if (const int err = windows::OpenFolderByParts(folder, h); err != 0) return FolderError(err);
  place.at.folder = h;
  const std::string_view base = name.substr(folder_length);
  place.at.path = *wide;
  place.at.base = base.empty() ? std::wstring(L".") : ToWide(base).value_or(std::wstring());
  place.at.device = platform::IsNullDevice(base);
  if (!place.at.device) place.at.entry = windows::EntryName(place.at.base);
  return 0;
}

// Opens the entry `place` names with `how`, a link followed (`how.follow_link`) only after the
// owner rule has let it be: another user's link in a folder others may write is "Access is
// denied". 0, or the error number.
int OpenChecked(const Place& place, EntryOpen how, HANDLE& h) {
  if (how.follow_link && !place.at.entry.empty()) {
    EntryOpen look;
    look.access = FILE_READ_ATTRIBUTES;
    if (const int err = OpenEntry(place.at, look, h); err != 0) return err;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const int err = AttributesOf(h, tag);
    Drop(h);
    h = INVALID_HANDLE_VALUE;
    if (err != 0) return err;
    if (IsLink(tag) && windows::RefuseOthersLinkAt(place.at, Operation::kOpenBinary)) {
      return ERROR_ACCESS_DENIED;
    }
  }
  return OpenEntry(place.at, how, h);
}

// Others may read and write an input while it is converted, but not delete, rename or replace
// it: where a volume gives its files no identity, that is what keeps an output that is the
// input by another name from replacing it.
EntryOpen Reading() {
  EntryOpen how;
  how.access = GENERIC_READ;
  how.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  how.follow_link = true;
  how.sequential = true;
  return how;
}

}  // namespace

// ---- Names ---------------------------------------------------------------------------------

std::string_view PathSeparators() {
  return "\\/";
}

bool NamesMayHoldCarriageReturns() {
  return false;
}

Look LookAt(std::string_view name, bool follow) {
  Place place;
  if (const int err = Locate(name, place); err != 0) {
    return IsAbsent(err) ? Look{} : Look{Kind::kAbsent, 0, err};
  }
  EntryOpen how;
  how.follow_link = follow;
  HANDLE h;
  if (const int err = OpenChecked(place, how, h); err != 0) {
    return IsAbsent(err) ? Look{} : Look{Kind::kAbsent, 0, err};
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_STANDARD_INFO standard{};
  int err = AttributesOf(h, tag);
  if (err == 0 && !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    err = LastError();
  }
  const Kind kind = KindOf(h, tag);
  Drop(h);
  if (err != 0) return {Kind::kAbsent, 0, err};
  return {kind, standard.EndOfFile.QuadPart, 0};
}

std::optional<Problem> ReadWholeFile(std::string_view name, std::string& text) {
  const bool standard_input = name == "-";
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (!standard_input) {
    Place place;
    int err = Locate(name, place);
    if (err == 0) err = OpenChecked(place, Reading(), h);
    if (err != 0) return SystemProblem(err);
  }
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return SystemProblem(LastError());
  char buffer[65536];
  std::optional<Problem> problem;
  for (;;) {
    const sys::Transfer t = sys::ReadSome(FromHandle(h), buffer, sizeof buffer);
    if (t.status == sys::Status::kEnd) break;
    if (t.status != sys::Status::kDone) {
      problem = SystemProblem(t.error);
      break;
    }
    text.append(buffer, t.bytes);
  }
  if (!standard_input) {
    if (const int err = sys::Close(FromHandle(h)); err != 0 && !problem)
      problem = SystemProblem(err);
  }
  return problem;
}

// ---- Files ---------------------------------------------------------------------------------

Input::~Input() {
  CloseQuietly(handle_);
}

std::optional<Problem> Input::Open(std::string_view name) {
  // A device (CON, COM1, con.zeb) is no file, whatever is in the folder: zeb's rule.
  if (platform::NamesDevice(name)) return SystemProblem(ERROR_INVALID_NAME);
  Place place;
  HANDLE h;
  int err = Locate(name, place);
  if (err == 0) err = OpenChecked(place, Reading(), h);
  if (err != 0) return SystemProblem(err);
  return KeptInput::Keep(*this, h);
}

std::optional<Problem> KeptInput::Keep(Input& input, HANDLE h) {
  input.handle_ = FromHandle(h);
  if (GetFileType(h) != FILE_TYPE_DISK) return Problem{Reason::kNotRegular, 0};
  Identity id;
  DWORD attributes = 0;
  if (const int e = windows::IdentityOf(h, id, &attributes); e != 0) return SystemProblem(e);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Problem{Reason::kFolder, 0};
  const sys::Length length = sys::FileLength(input.handle_);
  if (length.error != 0) return SystemProblem(length.error);
  input.length_ = length.bytes;
  input.identity_ = id;
  input.shared_rights_ = 0;  // the new file takes its folder's rights, as every new file does here
  return std::nullopt;
}

Folder::~Folder() {
  CloseQuietly(handle_);
}

namespace {

// Opens the folder `path` by its parts; with `make`, a missing last part is made relative to its
// held parent (its own missing parents first), and one made meanwhile by another run is taken.
int OpenFolder(const std::string& path, bool make, HANDLE& h) {
  int err = windows::OpenFolderByParts(path, h);
  if (err == 0 || !make || !IsAbsent(err)) return FolderError(err);
  std::string_view rest(path);
  while (rest.size() > 1 && platform::kPathSeparators.find(rest.back()) != std::string::npos) {
    rest.remove_suffix(1);
  }
  Place parent;
  const std::size_t folder_length = platform::FolderLength(rest);
  if (folder_length == rest.size()) return err;  // a root or a drive: nothing to make
  HANDLE above = nullptr;
  const std::string above_path =
      folder_length == 0 ? std::string(".") : std::string(rest.substr(0, folder_length));
  if (const int e = OpenFolder(above_path, true, above); e != 0) return e;
  parent.at.folder = above;
  Name(parent, ToWide(above_path).value_or(std::wstring()),
       ToWide(rest.substr(folder_length)).value_or(std::wstring()));
  if (parent.at.entry.empty()) return err;  // "..", dots alone: no entry to make
  EntryOpen how;
  how.create = true;
  how.make_folder = true;
  HANDLE made;
  err = OpenEntry(parent.at, how, made);
  if (err != 0 && err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) return err;
  if (err == 0) Drop(made);
  return FolderError(windows::OpenFolderByParts(path, h));
}

}  // namespace

std::optional<Problem> Folder::Open(std::string_view name, bool make) {
  path_ = name.empty() ? std::string(".") : std::string(name);
  // A device as a part of the path (NUL too, which is no folder) is no name of a folder.
  if (!ToWide(path_) || platform::NamesDevice(path_) ||
      platform::IsNullDevice(std::string_view(path_).substr(platform::FolderLength(path_)))) {
    return SystemProblem(ERROR_INVALID_NAME);
  }
  HANDLE h = nullptr;
  if (const int err = OpenFolder(path_, make, h); err != 0) return SystemProblem(err);
  handle_ = FromHandle(h);
  Identity id;
  DWORD attributes = 0;
  if (const int err = windows::IdentityOf(h, id, &attributes); err != 0) return SystemProblem(err);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return SystemProblem(ERROR_DIRECTORY);
  identity_ = id;
  return std::nullopt;
}

int Folder::Flush() const {
  // NTFS logs the rename of Commit() in its own journal; a folder has no data to flush here.
  return 0;
}

}  // namespace zeb::platform::batch
