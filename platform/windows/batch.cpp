// The batch's file services on Windows: looks at names and folder listings, inputs, output
// folders, and the new file of an output created beside it, flushed and moved over the output's
// name (MoveFileExW, replace and write through). Windows renames by name, so the output's folder
// is held open (shared with no one who would remove or rename it) and its path is used for the
// steps.
#include "platform/batch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>

#include "platform/system.h"
#include "platform/windows/internal.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform::batch {

namespace {

using windows::FromHandle;
using windows::LastError;
using windows::ToHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Problem SystemProblem(int error) {
  return {Reason::kSystem, error};
}

std::optional<std::wstring> Wide(std::string_view name) {
  return ToWide(name);
}

Identity IdentityFrom(const windows::Identity& id) {
  std::uint64_t low = 0, high = 0;
  std::memcpy(&low, id.file, sizeof low);
  std::memcpy(&high, id.file + sizeof low, sizeof high);
  return {id.volume, low, high};
}

void CloseQuietly(std::intptr_t& handle) {
  // Only handles through which nothing was written, or whose write already failed.
  if (handle != -1) (void)sys::Close(handle);
  handle = -1;
}

// Opens `path` for `access`; FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too.
HANDLE OpenPath(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags) {
  return CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                     flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Who the file at `path` is (a link followed), 0 or the error.
int IdentityAt(const std::wstring& path, Identity& identity, DWORD& attributes) {
  const HANDLE h = OpenPath(path, 0, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  windows::Identity id;
  const int err = windows::IdentityOf(h, id, &attributes);
  (void)CloseHandle(h);  // opened for no access: nothing to lose
  identity = IdentityFrom(id);
  return err;
}

bool IsAbsent(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

Kind KindOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::kFolder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return Kind::kOther;
  return Kind::kRegular;
}

std::wstring TemporaryName(std::wstring_view base) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t random =
      static_cast<std::uint64_t>(GetCurrentProcessId()) << 32 ^ GetTickCount64() << 8 ^ ++counter;
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring name = L".";
  name.append(base.substr(0, 200));
  name += L'.';
  for (int i = 0; i < 12; ++i, random >>= 4) name += kDigits[random & 15];
  name += L".part";
  return name;
}

}  // namespace

// ---- Names ---------------------------------------------------------------------------------

std::string_view PathSeparators() {
  return "\\/";
}

Look LookAt(std::string_view name, bool follow) {
  const auto path = Wide(name);
  if (!path) return {Kind::kAbsent, 0, ERROR_INVALID_NAME};
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path->c_str(), GetFileExInfoStandard, &data)) {
    const int err = LastError();
    return IsAbsent(static_cast<DWORD>(err)) ? Look{} : Look{Kind::kAbsent, 0, err};
  }
  Kind kind = KindOf(data.dwFileAttributes);
  if (kind == Kind::kLink && follow) {
    Identity ignored;
    DWORD attributes = 0;
    if (IdentityAt(*path, ignored, attributes) != 0) return {};
    kind = KindOf(attributes & ~FILE_ATTRIBUTE_REPARSE_POINT);
  }
  const auto size = static_cast<std::int64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  return {kind, size, 0};
}

std::optional<Problem> ReadFolder(std::string_view name, std::vector<Entry>& entries) {
  auto pattern = Wide(name);
  if (!pattern) return SystemProblem(ERROR_INVALID_NAME);
  if (pattern->empty() || (pattern->back() != L'\\' && pattern->back() != L'/')) *pattern += L'\\';
  *pattern += L'*';
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return SystemProblem(LastError());
  int err = 0;
  do {
    const std::wstring_view entry = found.cFileName;
    if (entry == L"." || entry == L"..") continue;
    entries.push_back({ToUtf8(entry), KindOf(found.dwFileAttributes)});
  } while (FindNextFileW(search, &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) err = LastError();
  (void)FindClose(search);  // a search handle: nothing to lose
  if (err != 0) return SystemProblem(err);
  return std::nullopt;
}

std::optional<Problem> ReadWholeFile(std::string_view name, std::string& text) {
  const bool standard_input = name == "-";
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (!standard_input) {
    const auto path = Wide(name);
    if (!path) return SystemProblem(ERROR_INVALID_NAME);
    h = CreateFileW(path->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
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
  const auto path = Wide(name);
  if (!path) return SystemProblem(ERROR_INVALID_NAME);
  const HANDLE h = OpenPath(*path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
  if (h == INVALID_HANDLE_VALUE) return SystemProblem(LastError());
  handle_ = FromHandle(h);
  if (GetFileType(h) != FILE_TYPE_DISK) return Problem{Reason::kNotRegular, 0};
  windows::Identity id;
  DWORD attributes = 0;
  if (const int err = windows::IdentityOf(h, id, &attributes); err != 0) {
    return SystemProblem(err);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Problem{Reason::kFolder, 0};
  const sys::Length length = sys::FileLength(handle_);
  if (length.error != 0) return SystemProblem(length.error);
  length_ = length.bytes;
  identity_ = IdentityFrom(id);
  shared_rights_ = 0;  // the new file takes its folder's rights, as every new file does here
  return std::nullopt;
}

Folder::~Folder() {
  CloseQuietly(handle_);
}

std::optional<Problem> Folder::Open(std::string_view name, bool make) {
  path_ = name.empty() ? std::string(".") : std::string(name);
  const auto path = Wide(path_);
  if (!path) return SystemProblem(ERROR_INVALID_NAME);
  if (make) {
    // Made a part at a time; one that is there already (made by another run) is taken.
    for (std::size_t end = path->find_first_of(L"\\/", 1);;
         end = path->find_first_of(L"\\/", end + 1)) {
      const std::wstring part = path->substr(0, end);
      if (!part.empty() && part.back() != L':' && !CreateDirectoryW(part.c_str(), nullptr) &&
          GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_ACCESS_DENIED) {
        return SystemProblem(LastError());
      }
      if (end == std::wstring::npos) break;
    }
  }
  // Shared with readers and writers, not with a rename or removal of the folder itself.
  const HANDLE h =
      CreateFileW(path->c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SystemProblem(LastError());
  handle_ = FromHandle(h);
  windows::Identity id;
  DWORD attributes = 0;
  if (const int err = windows::IdentityOf(h, id, &attributes); err != 0) return SystemProblem(err);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return SystemProblem(ERROR_DIRECTORY);
  identity_ = IdentityFrom(id);
  return std::nullopt;
}

int Folder::Flush() const {
  // The move is made with MOVEFILE_WRITE_THROUGH: it is on the disk when it returns.
  return 0;
}

Replacement::~Replacement() {
  // Only after a failure that was reported already, or an exception.
  (void)Discard();
}

std::optional<Problem> Replacement::Begin(const Folder& folder, std::string_view base,
                                          const Input& input) {
  const auto folder_path = Wide(folder.path());
  const auto wide_base = Wide(base);
  if (!folder_path || !wide_base) return SystemProblem(ERROR_INVALID_NAME);
  std::wstring output = *folder_path;
  if (output.back() != L'\\' && output.back() != L'/') output += L'\\';
  const std::wstring prefix = output;
  output += *wide_base;
  base_ = ToUtf8(output);
  const DWORD attributes = GetFileAttributesW(output.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    Identity identity;
    DWORD followed = 0;
    const bool same = IdentityAt(output, identity, followed) == 0 && identity == input.identity();
    if (same) return Problem{Reason::kOutputIsInput, 0};
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Problem{Reason::kOutputIsLink, 0};
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Problem{Reason::kFolder, 0};
    const HANDLE h = OpenPath(output, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    const DWORD type = h == INVALID_HANDLE_VALUE ? FILE_TYPE_UNKNOWN : GetFileType(h);
    if (h != INVALID_HANDLE_VALUE) (void)CloseHandle(h);  // opened for no access
    if (type != FILE_TYPE_DISK) return Problem{Reason::kNotRegular, 0};
  } else if (!IsAbsent(GetLastError())) {
    return SystemProblem(LastError());
  }
  for (int attempt = 0;; ++attempt) {
    const std::wstring name = prefix + TemporaryName(*wide_base);
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      folder_ = &folder;
      temporary_ = ToUtf8(name);
      handle_ = FromHandle(h);
      return std::nullopt;
    }
    if (GetLastError() != ERROR_FILE_EXISTS || attempt == 16) return SystemProblem(LastError());
  }
}

std::optional<Problem> Replacement::Commit() {
  if (const int err = sys::FlushToDisk(handle_); err != 0) return SystemProblem(err);
  const std::intptr_t handle = handle_;
  handle_ = -1;
  if (const int err = sys::Close(handle); err != 0) return SystemProblem(err);
  const auto from = Wide(temporary_), to = Wide(base_);
  if (!MoveFileExW(from->c_str(), to->c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return SystemProblem(LastError());
  }
  temporary_.clear();  // the output now
  return std::nullopt;
}

std::optional<Problem> Replacement::Discard() {
  CloseQuietly(handle_);
  if (folder_ == nullptr || temporary_.empty()) return std::nullopt;
  const auto name = Wide(temporary_);
  const bool removed = DeleteFileW(name->c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
  temporary_.clear();
  if (!removed) return SystemProblem(LastError());
  return std::nullopt;
}

}  // namespace zeb::platform::batch
