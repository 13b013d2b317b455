// The batch's services for the filter and the dates on Windows: standard input and output as
// data, the times of inputs and new files, and the looks at an output that change nothing (-u,
// -n), each relative to the output's held folder.
#include <string>

#include "platform/batch.h"
#include "platform/system.h"
#include "platform/windows/folders.h"
#include "platform/windows/internal.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform::batch {

namespace {

using windows::Drop;
using windows::FromHandle;
using windows::LastError;
using windows::ToHandle;

// FILETIME counts 100 ns from 1601; these times count seconds from 1970.
constexpr std::int64_t kEpochSeconds = 11644473600;
constexpr std::uint64_t kUnitsASecond = 10000000;

// The division is done on the unsigned count before the epoch is taken off, so the nanoseconds are
// never negative, even before 1970: 116444735995000000 units are 11644473599 s and 5000000 units
// over, which gives -1 s and 500000000 ns.
Time TimeOf(const FILETIME& t) {
  const std::uint64_t units =
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return {static_cast<std::int64_t>(units / kUnitsASecond) - kEpochSeconds,
          static_cast<std::int32_t>(units % kUnitsASecond * 100)};
}

// Undoes TimeOf, less what is finer than 100 ns: 1 s and 250 ns become 116444736010000002 units,
// which read back as 1 s and 200 ns. Seconds below -kEpochSeconds would wrap in the unsigned cast.
FILETIME FileTime(const Time& time) {
  // Rounded down to the 100 ns the system keeps; a time of FILETIME's own range (TimeOf).
  const std::uint64_t value =
      static_cast<std::uint64_t>(time.seconds + kEpochSeconds) * kUnitsASecond +
      static_cast<std::uint64_t>(time.nanoseconds / 100);
  return {static_cast<DWORD>(value & 0xffffffff), static_cast<DWORD>(value >> 32)};
}

// The entry `base` of the held `folder`.
windows::NameAt EntryOf(const Folder& folder, std::string_view base) {
  windows::NameAt at;
  // Borrowed: the handle stays the folder's, so callers drop only what they open through the
  // entry, unlike steps::Place, which drops its folder.
  at.folder = ToHandle(folder.handle());
  at.path = ToWide(folder.path()).value_or(std::wstring());
  if (!at.path.empty() && at.path.back() != L'\\' && at.path.back() != L'/') at.path += L'\\';
  at.base = ToWide(base).value_or(std::wstring());
  at.path += at.base;
  at.entry = windows::EntryName(at.base);
  return at;
}

// The granularity of the times on the volume of `h`, in ns: FAT keeps 2 s, exFAT 10 ms.
std::int64_t Granularity(HANDLE h) {
  wchar_t name[MAX_PATH + 1] = L"";
  if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, name,
                                     MAX_PATH + 1)) {
    // A volume that does not tell its file system is taken to keep FILETIME's own unit, the finest
    // step there can be.
    return 100;
  }
  const std::wstring_view system = name;
  if (system == L"FAT" || system == L"FAT32") return 2000000000;
  if (system == L"exFAT") return 10000000;
  return 100;
}

}  // namespace

bool OutputIsTerminal() {
  DWORD mode = 0;
  // The call succeeds only on a console handle, so a file, a pipe, NUL or a missing handle all
  // give false.
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// No handle is kept because ReadStream asks for the standard one at each call.
void Input::OpenStandardInput() {
  // The process's own handle: not this input's to close.
  handle_ = -1;
  length_ = 0;
}

Input::Read Input::ReadStream(void* buffer, std::size_t size) const {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE)
    return {0, Problem{Reason::kSystem, ERROR_INVALID_HANDLE}};
  const sys::Transfer t = sys::ReadSome(FromHandle(in), buffer, size);
  if (t.status == sys::Status::kDone || t.status == sys::Status::kEnd)
    return {t.bytes, std::nullopt};
  // The bytes read before the failure are still reported, and a stop without an error number gets
  // one, so a system problem from here does not carry 0.
  return {t.bytes, Problem{Reason::kSystem,
                           t.error != 0 ? static_cast<int>(t.error) : ERROR_OPERATION_ABORTED}};
}

std::optional<Problem> Input::Times(FileTimes& times) const {
  FILETIME access{}, modify{};
  if (!GetFileTime(ToHandle(handle_), nullptr, &access, &modify)) {
    return Problem{Reason::kSystem, LastError()};
  }
  times.access = TimeOf(access);
  times.modify = TimeOf(modify);
  return std::nullopt;
}

// The creation time is passed as null and so stays as it is; the access and write times are set in
// one call.
std::optional<Problem> Replacement::SetTimes(const FileTimes& times) {
  const FILETIME access = FileTime(times.access), modify = FileTime(times.modify);
  if (!SetFileTime(ToHandle(handle_), nullptr, &access, &modify)) {
    return Problem{Reason::kSystem, LastError()};
  }
  return std::nullopt;
}

int WriteStandardOutput(const void* data, std::size_t size) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  const sys::Transfer t = sys::WriteAll(FromHandle(out), data, size);
  if (t.status == sys::Status::kDone) return 0;
  // 0 is kept for a complete write: a write that stopped short without an error number counts as a
  // broken pipe.
  return t.error != 0 ? t.error : ERROR_BROKEN_PIPE;
}

OutputLook LookAtOutput(const Folder& folder, std::string_view base) {
  OutputLook look;
  const windows::NameAt at = EntryOf(folder, base);
  HANDLE h;
  // A name that cannot be opened, absent or not, gives the look's default values, with no error
  // told.
  if (windows::OpenEntry(at, windows::EntryOpen{}, h) != 0) return look;
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    const DWORD a = basic.FileAttributes;
    look.regular = !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
                   GetFileType(h) == FILE_TYPE_DISK;
    FILETIME modify{static_cast<DWORD>(basic.LastWriteTime.QuadPart & 0xffffffff),
                    static_cast<DWORD>(basic.LastWriteTime.QuadPart >> 32)};
    look.modify = TimeOf(modify);
    look.granularity = Granularity(h);
  }
  Drop(h);
  return look;
}

std::optional<Problem> CheckOutput(const Folder& folder, std::string_view base,
                                   const Input& input) {
  const windows::NameAt at = EntryOf(folder, base);
  HANDLE h;
  windows::EntryOpen look;
  if (const int err = windows::OpenEntry(at, look, h); err != 0) {
    // Nothing there is the good case: no old file stands in the output's way.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return Problem{Reason::kSystem, err};
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  Identity id;
  int err =
      GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ? 0 : LastError();
  // Attributes, identity and type are all taken before the handle is dropped; the first error is
  // kept and reported after it.
  if (err == 0) err = windows::IdentityOf(h, id, nullptr);
  const bool disk = GetFileType(h) == FILE_TYPE_DISK;
  Drop(h);
  if (err != 0) return Problem{Reason::kSystem, err};
  // Compared by identity, not by name, so a hard link to the input is found too; it comes before
  // the other checks, so this reason wins over a read-only file.
  if (id == input.identity()) return Problem{Reason::kOutputIsInput, 0};
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      IsReparseTagNameSurrogate(tag.ReparseTag)) {
    // The link is followed only to tell whether it leads to the input, the more exact reason. If
    // its target cannot be opened, as with a dangling link, or is another file, the answer is
    // still that the output is a link.
    look.follow_link = true;
    if (windows::OpenEntry(at, look, h) == 0) {
      const bool to_input = windows::IdentityOf(h, id, nullptr) == 0 && id == input.identity();
      Drop(h);
      if (to_input) return Problem{Reason::kOutputIsInput, 0};
    }
    return Problem{Reason::kOutputIsLink, 0};
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Problem{Reason::kFolder, 0};
  if (!disk) return Problem{Reason::kNotRegular, 0};
  if (tag.FileAttributes & FILE_ATTRIBUTE_READONLY) return Problem{Reason::kReadOnly, 0};
  return std::nullopt;
}

}  // namespace zeb::platform::batch
