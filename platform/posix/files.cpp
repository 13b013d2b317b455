// File services on POSIX: names checked by the program's own rules, regular files only, and
// block reads and writes that survive EINTR and short transfers.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/errors.h"
#include "platform/names.h"
#include "platform/program.h"
#include "platform/write_behind.h"

namespace zeb::platform {

namespace {

constexpr int kMaxFile = 2;

// A regular output is written directly until this many bytes have gone out, and from a thread
// of its own after that. Starting the thread and its slots costs about 0.3 ms, more than it
// gains on a small output: measured on /dev/shm, a 1 MiB conversion is about 7 % faster written
// directly and a 4 MiB one about 10 % slower.
constexpr std::uint64_t kWriteBehindFrom = std::uint64_t{1} << 20;

static_assert(WriteBehind::kSlotSize >= kOutputBufferSize, "an output buffer fits in a slot");

struct OpenFile {
  int fd = -1;
  bool behind_later = false;             // a regular output, not yet written from a thread
  std::uint64_t written_directly = 0;    // bytes written before the thread was started
  std::unique_ptr<WriteBehind> behind;   // for a regular output file
  unsigned char* room = nullptr;         // the buffer OutputBuffer() gave out last
  std::unique_ptr<unsigned char[]> own;  // the memory for direct writes
  unsigned char* own_data = nullptr;     // the buffer for direct writes, within `own`
  std::size_t own_size = 0;
};

OpenFile g_files[kMaxFile + 1];  // by file number; 0 is unused

int Descriptor(Operation operation, int file) {
  if (file < 1 || file > kMaxFile || g_files[static_cast<std::size_t>(file)].fd < 0) {
    Fail(Message::kIllegalFunctionCall, operation, file, EBADF);
  }
  return g_files[static_cast<std::size_t>(file)].fd;
}

// The folder part of `name` ("." when there is none) and its last part.
std::pair<std::string, std::string> SplitFolder(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(name)};
  const std::string_view folder = slash == 0 ? std::string_view("/") : name.substr(0, slash);
  return {std::string(folder), std::string(name.substr(slash + 1))};
}

// True when `path` names a regular file (a link is followed); false when it is missing or
// something else. Ends the program on an error that is not a plain absence.
bool IsRegularFile(int dir_fd, const char* path) {
  struct stat st {};
  if (fstatat(dir_fd, path, &st, 0) == 0) return S_ISREG(st.st_mode);
  // A missing name, a missing folder or a dangling link: nothing there to find.
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
  FailWithError(Operation::kFindFile, 0, errno);
}

std::string FindByPattern(const std::string& folder, const std::string& pattern) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    FailWithError(Operation::kFindFile, 0, errno);
  }
  // The first match in name order, so that the answer does not depend on the folder's layout.
  std::string best;
  bool found = false;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !MatchesPattern(pattern, name)) continue;
    if (found && name >= best) continue;
    if (IsRegularFile(dirfd(dir), name.c_str())) {
      best = name;
      found = true;
    }
  }
  const int read_error = errno;
  if (closedir(dir) != 0 && read_error == 0) FailWithError(Operation::kFindFile, 0, errno);
  if (read_error != 0) FailWithError(Operation::kFindFile, 0, read_error);
  return best;
}

void CheckName(Operation operation, std::string_view name, bool wildcards_allowed) {
  if (IsBadName(name) || (!wildcards_allowed && HasWildcards(name))) {
    Fail(Message::kBadFileName, operation, 0, 0);
  }
}

// Writes out what is queued for file `file`. Returns 0, or the error number of a failed write.
int FinishWrites(int file) {
  OpenFile& f = g_files[static_cast<std::size_t>(file)];
  if (!f.behind) return 0;
  const int err = f.behind->Finish();
  f.behind.reset();
  return err;
}

// Closes file `file` after writing out what is queued for it. Returns 0, or the error number of
// the close.
int CloseOne(int file) {
  OpenFile& f = g_files[static_cast<std::size_t>(file)];
  if (f.fd < 0) return 0;
  FinishWrites(file);
  const int fd = f.fd;
  f.fd = -1;
  // Linux releases the descriptor even when close fails, so it is never retried; EINTR still
  // means the data went out.
  if (close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

// Closes every open file without reporting; false when a close failed.
bool CloseFilesOnExit() {
  bool ok = true;
  for (int file = 1; file <= kMaxFile; ++file) ok = CloseOne(file) == 0 && ok;
  return ok;
}

// Writes all of `size` bytes to descriptor `fd` (as a void* context). Returns 0, or the error
// number of the failing write; a write that takes nothing is a full disk.
int WriteAllTo(void* context, const unsigned char* data, std::size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(context));
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? ENOSPC : errno;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Starts writing `fd` from a thread of its own. The writer takes no signals: they reach the
// main thread, which ends the run.
std::unique_ptr<WriteBehind> StartWriteBehind(int fd) {
  auto behind = std::make_unique<WriteBehind>();
  sigset_t all, old;
  if (sigfillset(&all) != 0 || pthread_sigmask(SIG_BLOCK, &all, &old) != 0) return nullptr;
  const bool started = behind->Start(WriteAllTo, reinterpret_cast<void*>(std::intptr_t{fd}));
  // Restoring the mask fails only for an invalid argument, which this is not.
  if (pthread_sigmask(SIG_SETMASK, &old, nullptr) != 0) std::abort();
  if (!started) return nullptr;
  return behind;
}

}  // namespace

std::string FindFile(std::string_view name) {
  CheckName(Operation::kFindFile, name, true);
  if (name.empty()) return FindByPattern(".", "*");
  if (HasWildcards(name)) {
    const auto [folder, pattern] = SplitFolder(name);
    return FindByPattern(folder, pattern);
  }
  const std::string path(name);
  if (!IsRegularFile(AT_FDCWD, path.c_str())) return {};
  return SplitFolder(name).second;
}

void DeleteFile(std::string_view name) {
  CheckName(Operation::kDeleteFile, name, false);
  const std::string path(name);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) FailWithError(Operation::kDeleteFile, 0, errno);
  for (int file = 1; file <= kMaxFile; ++file) {
    const int fd = g_files[static_cast<std::size_t>(file)].fd;
    if (fd < 0) continue;
    struct stat open_st {};
    if (fstat(fd, &open_st) != 0) FailWithError(Operation::kDeleteFile, file, errno);
    if (open_st.st_dev == st.st_dev && open_st.st_ino == st.st_ino) {
      Fail(Message::kFileAlreadyOpen, Operation::kDeleteFile, file, 0);
    }
  }
  // Removing a name asks only for the folder's permission; a file that may not be written
  // (no write bit at all, or none for this user) is kept as it is.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    Fail(Message::kPathFileAccessError, Operation::kDeleteFile, 0, EACCES);
  }
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    FailWithError(Operation::kDeleteFile, 0, errno);
  }
  if (unlink(path.c_str()) != 0) FailWithError(Operation::kDeleteFile, 0, errno);
}

void OpenBinary(int file, std::string_view name, Access access) {
  CheckName(Operation::kOpenBinary, name, false);
  if (file < 1 || file > kMaxFile) {
    Fail(Message::kIllegalFunctionCall, Operation::kOpenBinary, file, 0);
  }
  if (g_files[static_cast<std::size_t>(file)].fd >= 0) {
    Fail(Message::kFileAlreadyOpen, Operation::kOpenBinary, file, 0);
  }
  SetCloseFilesHook(CloseFilesOnExit);
  const std::string path(name);
  const int flags =
      access == Access::kRead ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;
  int fd;
  for (;;) {
    fd = open(path.c_str(), flags, 0666);
    if (fd >= 0 || errno != EINTR) break;
    HandlePendingSignal();
  }
  if (fd < 0) FailWithError(Operation::kOpenBinary, file, errno);
  g_files[static_cast<std::size_t>(file)].fd = fd;

  struct stat st {};
  if (fstat(fd, &st) != 0) FailWithError(Operation::kOpenBinary, file, errno);
  if (access == Access::kCreate) {
    // Never write over a file that is open here: not truncated before this check.
    for (int other = 1; other <= kMaxFile; ++other) {
      const int other_fd = g_files[static_cast<std::size_t>(other)].fd;
      if (other == file || other_fd < 0) continue;
      struct stat other_st {};
      if (fstat(other_fd, &other_st) != 0) FailWithError(Operation::kOpenBinary, other, errno);
      if (other_st.st_dev == st.st_dev && other_st.st_ino == st.st_ino) {
        CloseOne(file);
        Fail(Message::kFileAlreadyOpen, Operation::kOpenBinary, file, 0);
      }
    }
    // The output starts empty, even when a file of that name appeared since the delete.
    if (S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(fd, 0) != 0) {
      FailWithError(Operation::kOpenBinary, file, errno);
    }
    // Writes to a regular file never block for long, so they may run behind in a thread of
    // their own once the output is large enough to gain; a pipe or a device is written directly.
    g_files[static_cast<std::size_t>(file)].behind_later = S_ISREG(st.st_mode);
    g_files[static_cast<std::size_t>(file)].written_directly = 0;
  }
}

void ReadBytes(int file, void* buffer, std::size_t size) {
  const int fd = Descriptor(Operation::kReadBytes, file);
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) {
        HandlePendingSignal();
        continue;
      }
      FailWithError(Operation::kReadBytes, file, errno);
    }
    // The end of the file before the bytes it was said to hold: another program cut it short.
    if (n == 0) Fail(Message::kPathFileAccessError, Operation::kReadBytes, file, ENODATA);
    done += static_cast<std::size_t>(n);
  }
}

unsigned char* OutputBuffer(int file, std::size_t size) {
  const int fd = Descriptor(Operation::kWriteBytes, file);
  if (size > kOutputBufferSize)
    Fail(Message::kIllegalFunctionCall, Operation::kWriteBytes, file, 0);
  OpenFile& f = g_files[static_cast<std::size_t>(file)];
  f.room = nullptr;
  if (f.behind_later && f.written_directly >= kWriteBehindFrom) {
    // Everything written so far is out, so the thread's writes follow it in order. Without a
    // thread to be had, the writes stay direct.
    f.behind_later = false;
    f.behind = StartWriteBehind(fd);
    if (f.behind) {
      f.own.reset();
      f.own_data = nullptr;
      f.own_size = 0;
    }
  }
  if (f.behind) f.room = f.behind->Room();
  if (f.room != nullptr) return f.room;
  // Direct writes, or a write that failed in the background (reported when the buffer is
  // written).
  if (f.own_size < size) {
    // Half a page into a page, as the writer's slots are (platform/write_behind.cpp).
    f.own.reset(new unsigned char[size + std::size_t{2} * 4096]);
    const auto address = reinterpret_cast<std::uintptr_t>(f.own.get());
    f.own_data = f.own.get() + (4096 - address % 4096) + 2048;
    f.own_size = size;
  }
  return f.own_data;
}

bool WriteBytes(int file, const void* buffer, std::size_t size) {
  const int fd = Descriptor(Operation::kWriteBytes, file);
  OpenFile& f = g_files[static_cast<std::size_t>(file)];
  if (f.behind) {
    const bool in_room = buffer == f.room && f.room != nullptr;
    f.room = nullptr;
    const int err = in_room ? f.behind->Commit(size) : f.behind->Queue(buffer, size);
    if (err != 0) {
      CloseOne(file);
      FailWithError(Operation::kWriteBytes, file, err);
    }
    return true;
  }
  f.room = nullptr;
  f.written_directly += size;
  const auto* in = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, in + done, size - done);
    if (n < 0 && errno == EINTR) {
      HandlePendingSignal();
      continue;
    }
    if (n <= 0) {
      // A write that takes nothing is a full disk; the file is closed before the report.
      const int err = n == 0 ? ENOSPC : errno;
      CloseOne(file);
      FailWithError(Operation::kWriteBytes, file, err);
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::int64_t FileLength(int file) {
  const int fd = Descriptor(Operation::kFileLength, file);
  struct stat st {};
  if (fstat(fd, &st) != 0) FailWithError(Operation::kFileLength, file, errno);
  return static_cast<std::int64_t>(st.st_size);
}

void CloseAll() {
  for (int file = 1; file <= kMaxFile; ++file) {
    if (const int err = FinishWrites(file); err != 0) {
      CloseFilesOnExit();
      FailWithError(Operation::kWriteBytes, file, err);
    }
    const int err = CloseOne(file);
    if (err != 0) {
      CloseFilesOnExit();
      // A file system may report a full disk only when the file is closed.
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
