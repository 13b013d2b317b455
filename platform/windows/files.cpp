// File services on Windows: names checked by the program's own rules with Windows paths
// understood, regular files only, UTF-16 names at every call, and block reads and writes that
// survive short transfers.
#include "platform/files.h"

#include <cstdint>
#include <memory>
#include <string>

#include "platform/errors.h"
#include "platform/failure.h"
#include "platform/names.h"
#include "platform/program.h"
#include "platform/windows/paths.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"
#include "platform/write_behind.h"

namespace zeb::platform {

namespace {

constexpr int kMaxFile = 2;
// ERROR_STOPPED_ON_SYMLINK, not in every SDK's headers: the name is a link, not followed.
constexpr int kStoppedOnSymlink = 681;
// The most bytes handed to one ReadFile or WriteFile.
constexpr DWORD kMaxTransfer = DWORD{1} << 30;

struct OpenFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::unique_ptr<WriteBehind> behind;   // for a regular output file
  unsigned char* room = nullptr;         // the buffer OutputBuffer() gave out last
  std::unique_ptr<unsigned char[]> own;  // the buffer for direct writes
  std::size_t own_size = 0;
  int read_error = 0;  // a read that failed after some bytes came: reported at the next read
};

OpenFile g_files[kMaxFile + 1];  // by file number; 0 is unused

int LastError() {
  return static_cast<int>(GetLastError());
}

HANDLE Handle(Operation operation, int file) {
  if (file < 1 || file > kMaxFile ||
      g_files[static_cast<std::size_t>(file)].handle == INVALID_HANDLE_VALUE) {
    Fail(Message::kIllegalFunctionCall, operation, file, ERROR_INVALID_HANDLE);
  }
  return g_files[static_cast<std::size_t>(file)].handle;
}

std::wstring Wide(Operation operation, std::string_view name) {
  auto wide = ToWide(name);
  if (!wide) Fail(Message::kBadFileName, operation, 0, ERROR_NO_UNICODE_TRANSLATION);
  return std::move(*wide);
}

// The longest part a Windows file system takes, in UTF-16 units, and the longest full path a
// program without long path support may use (MAX_PATH less the closing zero).
constexpr std::size_t kMaxPart = 255;
constexpr DWORD kMaxFullPath = MAX_PATH - 1;

// Ends the run with "Bad file name" when a part of `name` or its full path is longer than the
// system takes: the system would call it missing or say nothing useful.
void CheckLength(Operation operation, std::string_view name) {
  const std::wstring wide = Wide(operation, name);
  std::size_t part = 0;
  for (const wchar_t c : wide) {
    part = c == L'\\' || c == L'/' ? 0 : part + 1;
    if (part > kMaxPart) Fail(Message::kBadFileName, operation, 0, ERROR_FILENAME_EXCED_RANGE);
  }
  if (wide.empty()) return;
  // The size needed, closing zero included; 0 on a failure.
  const DWORD full = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (full == 0) FailWithError(operation, 0, LastError());
  if (full - 1 > kMaxFullPath) {
    Fail(Message::kBadFileName, operation, 0, ERROR_FILENAME_EXCED_RANGE);
  }
}

void CheckName(Operation operation, std::string_view name, bool wildcards_allowed) {
  if (IsBadWindowsName(name) || (!wildcards_allowed && HasWildcards(name))) {
    Fail(Message::kBadFileName, operation, 0, 0);
  }
  CheckLength(operation, name);
  // A drive that does not exist: the system would say "path not found".
  if (const char drive = DriveLetter(name); drive != 0) {
    const wchar_t root[] = {static_cast<wchar_t>(drive), L':', L'\\', L'\0'};
    if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) {
      Fail(Message::kDeviceUnavailable, operation, 0, ERROR_INVALID_DRIVE);
    }
  }
}

// A plain file: no folder, no device, not hidden, not a system file.
bool IsPlainFile(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                        FILE_ATTRIBUTE_DEVICE)) == 0;
}

// True for the errors that only say nothing is there.
bool IsAbsence(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_NO_MORE_FILES ||
         err == ERROR_BAD_NETPATH || err == ERROR_BAD_NET_NAME || err == ERROR_DIRECTORY ||
         err == ERROR_INVALID_NAME;
}

// ASCII letters upper-cased: Windows compares names without regard to case.
std::string Folded(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

// The first plain file in `folder` (a prefix ending in a separator, a drive prefix, or empty
// for the current folder) whose name matches `pattern`, in name order.
std::string FindByPattern(std::string_view folder, std::string_view pattern) {
  const std::wstring search = Wide(Operation::kFindFile, std::string(folder) + "*");
  WIN32_FIND_DATAW entry;
  const HANDLE find =
      FindFirstFileExW(search.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (IsAbsence(err)) return {};
    FailWithError(Operation::kFindFile, 0, static_cast<int>(err));
  }
  const std::string folded_pattern = Folded(pattern);
  std::string best, best_folded;
  bool found = false;
  do {
    if (!IsPlainFile(entry.dwFileAttributes)) continue;
    const std::string name = ToUtf8(entry.cFileName);
    const std::string folded = Folded(name);
    if (!MatchesPattern(folded_pattern, folded)) continue;
    if (found && folded >= best_folded) continue;
    best = name;
    best_folded = folded;
    found = true;
  } while (FindNextFileW(find, &entry));
  const DWORD read_error = GetLastError();
  if (!FindClose(find)) FailWithError(Operation::kFindFile, 0, LastError());
  if (read_error != ERROR_NO_MORE_FILES) {
    FailWithError(Operation::kFindFile, 0, static_cast<int>(read_error));
  }
  return best;
}

struct Identity {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const Identity&) const = default;
};

// The volume and file index of an open file: the same for every name of one file.
Identity IdentityOf(Operation operation, int file, HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) FailWithError(operation, file, LastError());
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The open file whose identity is `id` (other than `except`), or 0.
int OpenFileWith(Operation operation, const Identity& id, int except) {
  for (int file = 1; file <= kMaxFile; ++file) {
    const HANDLE h = g_files[static_cast<std::size_t>(file)].handle;
    if (file == except || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) continue;
    if (IdentityOf(operation, file, h) == id) return file;
  }
  return 0;
}

// Writes out what is queued for file `file`. Returns 0, or the error code of a failed write.
int FinishWrites(int file) {
  OpenFile& f = g_files[static_cast<std::size_t>(file)];
  if (!f.behind) return 0;
  const int err = f.behind->Finish();
  f.behind.reset();
  return err;
}

// Closes file `file` after writing out what is queued for it. Returns 0, or the error code of
// the close.
int CloseOne(int file) {
  OpenFile& f = g_files[static_cast<std::size_t>(file)];
  if (f.handle == INVALID_HANDLE_VALUE) return 0;
  // Only ever reached with the queue's result unwanted: CloseAll() takes it first, and every
  // other caller is on its way to a report of its own or to the exit.
  (void)FinishWrites(file);
  const HANDLE h = f.handle;
  f.handle = INVALID_HANDLE_VALUE;
  f.read_error = 0;
  if (!CloseHandle(h)) return LastError();
  return 0;
}

// Closes every open file without reporting; false when a close failed.
bool CloseFilesOnExit() {
  bool ok = true;
  for (int file = 1; file <= kMaxFile; ++file) ok = CloseOne(file) == 0 && ok;
  return ok;
}

// Writes all of `size` bytes to the handle `context`. Returns 0, or the error code of the
// failing write; a write that takes nothing is a full disk.
int WriteAllTo(void* context, const unsigned char* data, std::size_t size) {
  const HANDLE h = static_cast<HANDLE>(context);
  while (size > 0) {
    const DWORD chunk = size < kMaxTransfer ? static_cast<DWORD>(size) : kMaxTransfer;
    DWORD written = 0;
    if (!WriteFile(h, data, chunk, &written, nullptr)) return LastError();
    if (written == 0) return ERROR_DISK_FULL;
    data += written;
    size -= written;
  }
  return 0;
}

// The same, from the main thread: a Ctrl-C that cancels the write ends the run.
int WriteDirect(HANDLE h, const unsigned char* data, std::size_t size) {
  for (;;) {
    const int err = WriteAllTo(h, data, size);
    if (err != ERROR_OPERATION_ABORTED || !SignalArrived()) return err;
    HandlePendingSignal();
  }
}

// Opens the name itself, not what a link names, for its attributes only with every kind of
// sharing allowed to others, and reads what the handle is.
HANDLE OpenNameItself(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
  const HANDLE h = CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) FailWithError(Operation::kDeleteFile, 0, LastError());
  if (!GetFileInformationByHandle(h, &info)) {
    const int err = LastError();
    // The first error is reported; a close failing after it is not.
    (void)CloseHandle(h);
    FailWithError(Operation::kDeleteFile, 0, err);
  }
  return h;
}

Identity IdentityIn(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// Ends the run with "File already open" when the file that the link `path` leads to is open
// here; nothing when it leads nowhere.
void RefuseLinkToOpenFile(const std::wstring& path) {
  const HANDLE target = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (target == INVALID_HANDLE_VALUE) return;  // dangling: nothing it leads to is open
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(target, &info) != 0;
  const int err = LastError();
  if (!CloseHandle(target)) FailWithError(Operation::kDeleteFile, 0, LastError());
  if (!known) FailWithError(Operation::kDeleteFile, 0, err);
  if (const int file = OpenFileWith(Operation::kDeleteFile, IdentityIn(info), 0); file != 0) {
    Fail(Message::kFileAlreadyOpen, Operation::kDeleteFile, file, 0);
  }
}

// Opens the output `path` for file `file`. A new file is created, never one that exists:
// a name that is there again since the delete (planted, or made by a second run) is refused
// with nothing written through it. A device or pipe that exists (NUL, a serial line, a named
// pipe) is written as it is; a link or other reparse point is never followed.
HANDLE OpenOutput(int file, const std::wstring& path) {
  const HANDLE created = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (created != INVALID_HANDLE_VALUE) return created;
  const DWORD create_error = GetLastError();
  if (create_error != ERROR_FILE_EXISTS && create_error != ERROR_ALREADY_EXISTS) {
    FailWithError(Operation::kOpenBinary, file, static_cast<int>(create_error));
  }
  // The name's own attributes, not its target's: a link to a folder is refused here too, which
  // could not be opened for writing to be looked at.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    Fail(Message::kPathFileAccessError, Operation::kOpenBinary, file, kStoppedOnSymlink);
  }
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // Something there that cannot be opened for writing (a folder, a read-only file): that
    // answer says more than "exists".
    FailWithError(Operation::kOpenBinary, file,
                  static_cast<int>(IsAbsence(err) ? create_error : err));
  }
  const DWORD type = GetFileType(h);
  const DWORD type_error = GetLastError();
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) return h;
  // A file: a link, or a name that exists again. Nothing was written; the first error is
  // reported, a close failing after it is not.
  BY_HANDLE_FILE_INFORMATION info;
  const bool link = type == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                    (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  (void)CloseHandle(h);
  if (type == FILE_TYPE_UNKNOWN && type_error != NO_ERROR) {
    FailWithError(Operation::kOpenBinary, file, static_cast<int>(type_error));
  }
  if (link) Fail(Message::kPathFileAccessError, Operation::kOpenBinary, file, kStoppedOnSymlink);
  FailWithError(Operation::kOpenBinary, file, static_cast<int>(create_error));
}

}  // namespace

std::string FindFile(std::string_view name) {
  CheckName(Operation::kFindFile, name, true);
  if (name.empty()) return FindByPattern("", "*");
  const std::size_t folder = FolderLength(name);
  if (HasWildcards(name)) return FindByPattern(name.substr(0, folder), name.substr(folder));
  // Judged from the file opened, not from its name: a device name (NUL, COM1) opens a device.
  const std::wstring path = Wide(Operation::kFindFile, name);
  const HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (IsAbsence(err)) return {};
    FailWithError(Operation::kFindFile, 0, static_cast<int>(err));
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool disk = GetFileType(h) == FILE_TYPE_DISK;
  const bool known = disk && GetFileInformationByHandle(h, &info);
  const int err = LastError();
  if (!CloseHandle(h)) FailWithError(Operation::kFindFile, 0, LastError());
  if (!disk) return {};
  if (!known) FailWithError(Operation::kFindFile, 0, err);
  if (!IsPlainFile(info.dwFileAttributes)) return {};
  return std::string(name.substr(folder));
}

void DeleteFile(std::string_view name) {
  CheckName(Operation::kDeleteFile, name, false);
  // The empty name, which the system takes for no file at all.
  if (name.empty()) Fail(Message::kFileNotFound, Operation::kDeleteFile, 0, ERROR_FILE_NOT_FOUND);
  const std::wstring path = Wide(Operation::kDeleteFile, name);
  // Looked at for its identity only: no access to the data, so that the input, open here and
  // shared without delete access, still gives "File already open".
  BY_HANDLE_FILE_INFORMATION info;
  const HANDLE h = OpenNameItself(path, info);
  if (!CloseHandle(h)) FailWithError(Operation::kDeleteFile, 0, LastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link (or any reparse point) is never deleted, but one that leads to the input says so
    // first.
    RefuseLinkToOpenFile(path);
    Fail(Message::kPathFileAccessError, Operation::kDeleteFile, 0, kStoppedOnSymlink);
  }
  const Identity id = IdentityIn(info);
  if (const int file = OpenFileWith(Operation::kDeleteFile, id, 0); file != 0) {
    Fail(Message::kFileAlreadyOpen, Operation::kDeleteFile, file, 0);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    Fail(Message::kPathFileAccessError, Operation::kDeleteFile, 0, ERROR_ACCESS_DENIED);
  }
  // Deleted by name, which removes the name and never what a link leads to. (Deleting by a
  // handle would do the same on Windows, but wine shows a Unix link as the file it leads to,
  // and would delete that file.) A program that holds the file shared with no one (another run
  // writing it) makes this fail with a sharing violation.
  if (!DeleteFileW(path.c_str())) FailWithError(Operation::kDeleteFile, 0, LastError());
}

void OpenBinary(int file, std::string_view name, Access access) {
  CheckName(Operation::kOpenBinary, name, false);
  if (file < 1 || file > kMaxFile) {
    Fail(Message::kIllegalFunctionCall, Operation::kOpenBinary, file, 0);
  }
  OpenFile& f = g_files[static_cast<std::size_t>(file)];
  if (f.handle != INVALID_HANDLE_VALUE) {
    Fail(Message::kFileAlreadyOpen, Operation::kOpenBinary, file, 0);
  }
  SetCloseFilesHook(CloseFilesOnExit);
  const std::wstring path = Wide(Operation::kOpenBinary, name);
  // Others may read and write the input while it is converted, as on any system without
  // mandatory locks; the output may be read, not written, by others until it is closed.
  const HANDLE h = access == Access::kRead
                       ? CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)
                       : OpenOutput(file, path);
  if (h == INVALID_HANDLE_VALUE) FailWithError(Operation::kOpenBinary, file, LastError());
  f.handle = h;

  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    FailWithError(Operation::kOpenBinary, file, LastError());
  }
  if (type == FILE_TYPE_CHAR) {
    // A console (CON, CONOUT$) would show the file's bytes as text: no such output or input.
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) {
      // The report says why; a close failing before it is not reported.
      (void)CloseOne(file);
      Fail(Message::kBadFileName, Operation::kOpenBinary, file, ERROR_INVALID_NAME);
    }
  }
  if (access != Access::kCreate || type != FILE_TYPE_DISK) return;
  // Writes to a regular file never block for long, so they may run behind in a thread of their
  // own; a pipe or a device is written directly.
  auto behind = std::make_unique<WriteBehind>();
  if (behind->Start(WriteAllTo, h)) f.behind = std::move(behind);
}

std::size_t ReadBytes(int file, void* buffer, std::size_t size) {
  const HANDLE h = Handle(Operation::kReadBytes, file);
  OpenFile& f = g_files[static_cast<std::size_t>(file)];
  // ERROR_HANDLE_EOF: the end of the file before the bytes it was said to hold; another program
  // cut it short.
  const auto report = [file](int err) {
    if (err == ERROR_HANDLE_EOF) {
      Fail(Message::kPathFileAccessError, Operation::kReadBytes, file, err);
    }
    FailWithError(Operation::kReadBytes, file, err);
  };
  if (f.read_error != 0) report(f.read_error);
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const std::size_t left = size - done;
    const DWORD chunk = left < kMaxTransfer ? static_cast<DWORD>(left) : kMaxTransfer;
    DWORD got = 0;
    int err = 0;
    if (!ReadFile(h, out + done, chunk, &got, nullptr)) {
      err = LastError();
      if (err == ERROR_OPERATION_ABORTED && SignalArrived()) {
        HandlePendingSignal();
        continue;
      }
    } else if (got == 0) {
      err = ERROR_HANDLE_EOF;
    }
    if (err != 0) {
      if (done == 0) report(err);
      // What came before the failure is handed back whole; the next read reports it.
      f.read_error = err;
      return done;
    }
    done += got;
  }
  return done;
}

static_assert(WriteBehind::kSlotSize >= kOutputBufferSize, "an output buffer fits in a slot");

unsigned char* OutputBuffer(int file, std::size_t size) {
  Handle(Operation::kWriteBytes, file);
  if (size > kOutputBufferSize)
    Fail(Message::kIllegalFunctionCall, Operation::kWriteBytes, file, 0);
  OpenFile& f = g_files[static_cast<std::size_t>(file)];
  f.room = nullptr;
  if (f.behind) f.room = f.behind->Room();
  if (f.room == nullptr) {
    // Direct writes, or a write that failed in the background (reported when the buffer is
    // written).
    if (f.own_size < size) {
      f.own.reset(new unsigned char[size]);
      f.own_size = size;
    }
    return f.own.get();
  }
  return f.room;
}

bool WriteBytes(int file, const void* buffer, std::size_t size) {
  const HANDLE h = Handle(Operation::kWriteBytes, file);
  OpenFile& f = g_files[static_cast<std::size_t>(file)];
  const bool in_room = buffer == f.room && f.room != nullptr;
  f.room = nullptr;
  int err;
  if (f.behind) {
    err = in_room ? f.behind->Commit(size) : f.behind->Queue(buffer, size);
  } else {
    err = WriteDirect(h, static_cast<const unsigned char*>(buffer), size);
  }
  if (err != 0) {
    // The file is closed before the report, which tells of the write; a failing close after it
    // is not reported.
    (void)CloseOne(file);
    FailWithError(Operation::kWriteBytes, file, err);
  }
  return true;
}

// The console's keyboard and the process's events are not yet waited on together here, so the
// main thread converts on Windows: the transfer never starts, and the calls that follow a start
// are faults of the caller.
bool StartTransfer(int, int, std::int64_t, std::size_t, std::size_t, Transform) {
  return false;
}

TransferProgress AwaitTransfer(int out, std::int64_t) {
  Fail(Message::kIllegalFunctionCall, Operation::kWriteBytes, out, 0);
}

std::int64_t StopTransfer(int out) {
  Fail(Message::kIllegalFunctionCall, Operation::kWriteBytes, out, 0);
}

std::int64_t FileLength(int file) {
  const HANDLE h = Handle(Operation::kFileLength, file);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) FailWithError(Operation::kFileLength, file, LastError());
  return static_cast<std::int64_t>(size.QuadPart);
}

void CloseAll() {
  for (int file = 1; file <= kMaxFile; ++file) {
    // On a failure the other files are closed too; the first error is the one reported.
    if (const int err = FinishWrites(file); err != 0) {
      (void)CloseFilesOnExit();
      FailWithError(Operation::kWriteBytes, file, err);
    }
    if (const int err = CloseOne(file); err != 0) {
      (void)CloseFilesOnExit();
      FailWithError(Operation::kCloseAll, file, err);
    }
  }
}

[[noreturn]] void EndProgram() {
  HandlePendingSignal();
  CloseAll();
  ExitProcess(0);
}

}  // namespace zeb::platform
