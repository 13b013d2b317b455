// The held folder of a name and what a name was at its first look, on Windows. The folder is
// opened once by its path and held without FILE_SHARE_DELETE, so that it cannot be renamed or
// replaced while the run works; every later open of one of its entries is made relative to that
// handle (NtCreateFile with RootDirectory), never by the typed path again. Names are looked at
// without following a link (FILE_OPEN_REPARSE_POINT) and judged from the handle.
#include "platform/windows/folders.h"

#include <winternl.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "platform/error_map.h"
#include "platform/names.h"
#include "platform/windows/wide.h"

namespace zeb::platform::windows {

namespace {

// Not in the headers for the Windows version this is built for.
constexpr auto kAlternateName = static_cast<FILE_INFORMATION_CLASS>(21);

struct HeldFolder {
  std::wstring typed;  // the folder part as given
  HANDLE handle = nullptr;
  std::wstring final_path;
};

struct NameSteps {
  HeldFolder folder;
  Looks first;
};

// Never destroyed: the held folder stays held until the process ends.
NameSteps& Steps() {
  static NameSteps* const steps = new NameSteps;
  return *steps;
}

// The calls of ntdll that kernel32 has no form of, found once.
struct Ntdll {
  decltype(&NtCreateFile) create = nullptr;
  decltype(&NtQueryInformationFile) query = nullptr;
  decltype(&NtSetInformationFile) set = nullptr;
  decltype(&RtlNtStatusToDosError) error = nullptr;
};

template <class F>
F Find(HMODULE module, const char* name) {
  // A cast between function pointer types: GetProcAddress gives the one kind it has.
  return module == nullptr
             ? nullptr
             : reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const Ntdll& Nt() {
  static const Ntdll nt = [] {
    const HMODULE module = GetModuleHandleW(L"ntdll.dll");
    return Ntdll{Find<decltype(&NtCreateFile)>(module, "NtCreateFile"),
                 Find<decltype(&NtQueryInformationFile)>(module, "NtQueryInformationFile"),
                 Find<decltype(&NtSetInformationFile)>(module, "NtSetInformationFile"),
                 Find<decltype(&RtlNtStatusToDosError)>(module, "RtlNtStatusToDosError")};
  }();
  return nt;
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

// The short (8.3) name of the entry `h` is, as its file system keeps it; empty when it keeps
// none or cannot say.
std::wstring ShortNameOf(HANDLE h) {
  if (Nt().query == nullptr) return {};
  struct {
    ULONG length;
    WCHAR name[16];
  } alternate{};
  IO_STATUS_BLOCK io{};
  if (Nt().query(h, &io, &alternate, sizeof alternate, kAlternateName) < 0) return {};
  return std::wstring(alternate.name, std::min<ULONG>(alternate.length / sizeof(WCHAR), 16));
}

// The short name of the entry `long_name` of the folder of `at`, by its path, for file systems
// that do not say it of a handle (wine's); empty when there is none.
std::wstring ShortNameByPath(const NameAt& at, std::wstring_view long_name) {
  const std::wstring path =
      at.path.substr(0, at.path.size() - at.base.size()) + std::wstring(long_name);
  std::wstring short_path(MAX_PATH, L'\0');
  const DWORD n = GetShortPathNameW(path.c_str(), short_path.data(), MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  short_path.resize(n);
  const std::size_t slash = short_path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? short_path : short_path.substr(slash + 1);
}

// True when the folder's entry `long_name` (opened relative to the held folder, no link
// followed) is the file `h`.
bool EntryIs(const NameAt& at, std::wstring_view long_name, HANDLE h) {
  NameAt entry = at;
  entry.entry = std::wstring(long_name);
  HANDLE other;
  if (OpenEntry(entry, EntryOpen{}, other) != 0) return false;
  Identity a, b;
  const bool same = IdentityOf(other, a) == 0 && IdentityOf(h, b) == 0 && a == b;
  Drop(other);
  return same;
}

// Whether `h` is the folder's own entry `at.base`. Returns 0, or the error number.
int CheckPlace(HANDLE h, const NameAt& at, bool& in_place) {
  in_place = true;
  if (at.folder_path.empty() || at.entry.empty()) return 0;
  std::wstring normalized, opened;
  int err = FinalPath(h, FILE_NAME_NORMALIZED, normalized);
  if (err == 0) err = FinalPath(h, FILE_NAME_OPENED, opened);
  if (NamesNotKnown(err)) return 0;
  if (err != 0) return err;
  in_place = InPlace(at.folder_path, normalized, opened, at.base, L"");
  if (in_place) return 0;
  // A short name is the same entry as its long one: the file system's short name of the long
  // entry, which must be this very file.
  const std::wstring_view long_name =
      std::wstring_view(normalized).substr(normalized.find_last_of(L'\\') + 1);
  std::wstring short_name = ShortNameOf(h);
  if (short_name.empty()) short_name = ShortNameByPath(at, long_name);
  in_place = !short_name.empty() &&
             InPlace(at.folder_path, normalized, opened, at.base, short_name) &&
             EntryIs(at, long_name, h);
  return 0;
}

}  // namespace

// `base` as the Windows path rules take a last part: trailing dots and blanks dropped.
std::wstring EntryName(std::wstring_view base) {
  while (!base.empty() && (base.back() == L'.' || base.back() == L' ')) base.remove_suffix(1);
  return std::wstring(base);
}

Looks& FirstLooksOfNames() {
  return Steps().first;
}

sys::Failure StepFailure(Operation operation, int file, int err) {
  return {MessageFor(operation, err), operation, file, err};
}

void Drop(HANDLE h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) (void)CloseHandle(h);
}

namespace {

HANDLE OpenFolderByPath(const std::wstring& path) {
  return CreateFileW(path.c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | kNoImpersonation, nullptr);
}

}  // namespace

int OpenFolderByParts(const std::string& folder, HANDLE& h) {
  std::size_t root = RootLength(folder);
  if (root < folder.size() && kPathSeparators.find(folder[root]) != std::string::npos) ++root;
  std::vector<std::wstring> parts;
  bool by_path = false;
  for (std::size_t from = root; from < folder.size() && !by_path;) {
    std::size_t end = folder.find_first_of(kPathSeparators, from);
    if (end == std::string::npos) end = folder.size();
    const std::string_view part = std::string_view(folder).substr(from, end - from);
    from = end + 1;
    if (part.empty() || part == ".") continue;
    parts.push_back(EntryName(ToWide(part).value_or(std::wstring())));
    // ".." and other parts of dots alone, which only a path resolves.
    by_path = parts.back().empty();
  }
  // The first part: the root of a drive or share, the current folder or a drive's.
  const std::string_view typed(folder);
  std::wstring start = ToWide(by_path ? typed : typed.substr(0, root)).value_or(std::wstring());
  if (start.empty()) start.assign(1, L'.');
  if (start.size() == 2 && start[1] == L':') start.push_back(L'.');
  if (by_path) parts.clear();
  h = OpenFolderByPath(start);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  for (const std::wstring& part : parts) {
    HANDLE next;
    const int err = OpenFolderPart(h, part, next);
    Drop(h);
    if (err != 0) return err;
    h = next;
  }
  return 0;
}

int OpenFolderPart(HANDLE folder, const std::wstring& part, HANDLE& h) {
  NameAt step;
  step.folder = folder;
  step.entry = part;
  EntryOpen how;
  how.access = kFolderAccess;
  how.share = kFolderShare;
  int err = OpenEntry(step, how, h);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (err == 0 && !GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    err = LastError();
  }
  if (err == 0 && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      IsReparseTagNameSurrogate(tag.ReparseTag)) {
    Drop(h);
    h = INVALID_HANDLE_VALUE;
    if (RefuseOthersLinkAt(step, Operation::kFindFile)) err = kRefusedLink;
    how.follow_link = true;
    if (err == 0) err = OpenEntry(step, how, h);
  } else if (err != 0) {
    Drop(h);
    h = INVALID_HANDLE_VALUE;
  }
  return err;
}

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
  at.device = IsNullDevice(base);
  if (!at.device) at.entry = EntryName(at.base);
  const std::wstring typed = ToWide(folder).value_or(std::wstring());
  HeldFolder& held = Steps().folder;
  if (held.handle == nullptr || !SameName(held.typed, typed)) {
    HANDLE h = nullptr;
    if (const int err = OpenFolderByParts(folder, h); err != 0) {
      // The folder itself missing is a path that is not there; another user's link on the way
      // is refused.
      at.error = err == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : err;
      at.error_is_report = err == kRefusedLink;
      if (at.error_is_report) at.error = ERROR_ACCESS_DENIED;
      return at;
    }
    std::wstring final_path;
    const int err = FinalPath(h, FILE_NAME_NORMALIZED, final_path);
    if (err != 0 && !NamesNotKnown(err)) {
      // The folder is there: whatever its final path says is no absence (wine gives a folder
      // named like a device ERROR_INVALID_NAME here).
      Drop(h);
      at.error = err;
      at.error_is_report = true;
      return at;
    }
    Drop(held.handle);
    held = {typed, h, err == 0 ? final_path : std::wstring()};
  }
  at.folder = held.handle;
  at.folder_path = held.final_path;
  return at;
}

int OpenEntry(const NameAt& at, const EntryOpen& how, HANDLE& h) {
  h = INVALID_HANDLE_VALUE;
  const DWORD flags = (how.follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT) |
                      (how.overlapped ? FILE_FLAG_OVERLAPPED : 0) |
                      (how.sequential ? FILE_FLAG_SEQUENTIAL_SCAN : 0);
  if (at.entry.empty() || Nt().create == nullptr || Nt().error == nullptr) {
    // The null device, the folder itself, its parent: no entry of the folder to open.
    h = CreateFileW(at.path.c_str(), how.access, how.share, nullptr,
                    how.create ? CREATE_NEW : OPEN_EXISTING,
                    flags | FILE_FLAG_BACKUP_SEMANTICS | kNoImpersonation, nullptr);
    return h == INVALID_HANDLE_VALUE ? LastError() : 0;
  }
  UNICODE_STRING name;
  name.Buffer = const_cast<PWSTR>(at.entry.c_str());
  name.Length = static_cast<USHORT>(at.entry.size() * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  SECURITY_QUALITY_OF_SERVICE quality{sizeof quality, SecurityIdentification,
                                      SECURITY_STATIC_TRACKING, FALSE};
  OBJECT_ATTRIBUTES object{};
  object.Length = sizeof object;
  object.RootDirectory = at.folder;
  object.ObjectName = &name;
  object.Attributes = how.exact_case ? 0 : OBJ_CASE_INSENSITIVE;
  object.SecurityQualityOfService = &quality;
  ULONG options = (how.follow_link ? 0 : FILE_OPEN_REPARSE_POINT) |
                  (how.files_only ? FILE_NON_DIRECTORY_FILE : 0) |
                  (how.overlapped ? 0 : FILE_SYNCHRONOUS_IO_NONALERT) |
                  (how.sequential ? FILE_SEQUENTIAL_ONLY : 0) |
                  (how.make_folder ? FILE_DIRECTORY_FILE : 0);
  IO_STATUS_BLOCK io{};
  HANDLE opened = nullptr;
  const NTSTATUS status = Nt().create(&opened, how.access | SYNCHRONIZE, &object, &io, nullptr,
                                      how.create ? FILE_ATTRIBUTE_NORMAL : 0, how.share,
                                      how.create ? FILE_CREATE : FILE_OPEN, options, nullptr, 0);
  if (status < 0) return SameErrorForMemory(Nt().error(status));
  h = opened;
  return 0;
}

int ReopenFolder(const NameAt& at, ACCESS_MASK access, HANDLE& h) {
  h = INVALID_HANDLE_VALUE;
  if (at.folder == nullptr || Nt().create == nullptr || Nt().error == nullptr) {
    return ERROR_NOT_SUPPORTED;
  }
  UNICODE_STRING empty{0, 0, nullptr};  // the root itself
  OBJECT_ATTRIBUTES object{};
  object.Length = sizeof object;
  object.RootDirectory = at.folder;
  object.ObjectName = &empty;
  IO_STATUS_BLOCK io{};
  HANDLE opened = nullptr;
  const NTSTATUS status =
      Nt().create(&opened, access | SYNCHRONIZE, &object, &io, nullptr, 0, kShareAll, FILE_OPEN,
                  FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) return SameErrorForMemory(Nt().error(status));
  h = opened;
  return 0;
}

int RenameEntry(HANDLE h, HANDLE folder, std::wstring_view name, bool replace) {
  if (Nt().set == nullptr || Nt().error == nullptr) return ERROR_NOT_SUPPORTED;
  const std::size_t size = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(size);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = folder;
  rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), rename->FileName);
  IO_STATUS_BLOCK io{};
  constexpr auto kRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
  const NTSTATUS status = Nt().set(h, &io, rename, static_cast<ULONG>(size), kRenameInformation);
  return status < 0 ? SameErrorForMemory(Nt().error(status)) : 0;
}

int Judge(HANDLE h, const NameAt& at, Look& look) {
  Seen seen;
  seen.file_type = GetFileType(h);
  if (seen.file_type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return LastError();
  if (seen.file_type == FILE_TYPE_DISK) {
    if (const int err = IdentityOf(h, look.id, &seen.attributes); err != 0) return err;
    if ((seen.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      FILE_ATTRIBUTE_TAG_INFO tag;
      if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
        return LastError();
      }
      seen.reparse_tag = tag.ReparseTag;
    }
    if (const int err = CheckPlace(h, at, seen.in_place); err != 0) return err;
  }
  look.attributes = seen.attributes;
  look.kind = Classify(seen).kind;
  return 0;
}

int LookAt(const NameAt& at, Look& look) {
  look = Look{};
  HANDLE h;
  if (const int err = OpenEntry(at, EntryOpen{}, h); err != 0) {
    Seen seen;
    seen.open_error = static_cast<DWORD>(err);
    return static_cast<int>(Classify(seen).error);
  }
  const int err = Judge(h, at, look);
  Drop(h);
  return err;
}

bool IsPlainEntry(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                        FILE_ATTRIBUTE_DEVICE)) == 0;
}

}  // namespace zeb::platform::windows
