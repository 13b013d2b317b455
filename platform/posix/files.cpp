// File services on POSIX: names checked by the program's own rules, an output that is never a
// link nor a name planted by someone else, block reads and writes that survive EINTR and short
// transfers, and writes to a pipe or a device that wait with the keyboard and signals watched.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/errors.h"
#include "platform/failure.h"
#include "platform/names.h"
#include "platform/program.h"
#include "platform/transfer.h"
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
  int read_error = 0;  // a read that failed after some bytes came: reported at the next read
};

OpenFile g_files[kMaxFile + 1];  // by file number; 0 is unused

// A conversion done by a Transfer's lanes (StartTransfer), and the pipe on which they wake the
// main thread.
struct TransferState {
  Transfer transfer;
  int in_file = 0, out_file = 0;
  int in_fd = -1, out_fd = -1;
  int wake_read = -1, wake_write = -1;
};

std::unique_ptr<TransferState> g_transfer;

// Closes a descriptor of the program's own that no data went through: its close loses nothing.
void CloseOwn(int fd) {
  if (close(fd) != 0 && errno == EINTR) HandlePendingSignal();
}

// Stops the transfer, if one runs, and waits for its lanes: before either of its files is
// closed, so that no lane reads or writes a descriptor that is gone or taken by another file.
void EndTransfer() {
  if (!g_transfer) return;
  g_transfer->transfer.Stop();
  CloseOwn(g_transfer->wake_read);
  CloseOwn(g_transfer->wake_write);
  g_transfer.reset();
}

int Descriptor(Operation operation, int file) {
  if (file < 1 || file > kMaxFile || g_files[static_cast<std::size_t>(file)].fd < 0) {
    Fail(Message::kIllegalFunctionCall, operation, file, EBADF);
  }
  return g_files[static_cast<std::size_t>(file)].fd;
}

// Runs `call` again while it fails with EINTR, ending the run first when the signal was a
// terminating one. Returns what the last call returned, errno set as it left it.
template <typename Call>
auto Retry(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
    HandlePendingSignal();
  }
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The old output, its name removed, is closed by a thread of its own while the conversion
// runs: the file system frees its blocks in that last close, which takes long for a large file.
// A write that finds the volume full waits for it once and tries again.
struct OldOutput {
  std::mutex mutex;
  std::condition_variable freed;
  bool closing = false;            // the thread has not yet closed it
  std::thread* thread = nullptr;   // never destroyed at exit: joined by JoinOldOutput()
  std::atomic<bool> retry{false};  // a full volume may still get the old file's space back
};

OldOutput& Old() {
  static OldOutput* const old = new OldOutput;  // outlives every exit path
  return *old;
}

// Waits for the background close to finish. Safe to call more than once, from the main thread.
void JoinOldOutput() {
  OldOutput& old = Old();
  if (old.thread == nullptr) return;
  old.thread->join();
  delete old.thread;
  old.thread = nullptr;
}

// True, once per run, when a write that found the volume full is to be tried again: the old
// output's space is back by the time this returns. Called from the writer thread too.
bool OldOutputFreedForRetry() {
  OldOutput& old = Old();
  if (!old.retry.exchange(false)) return false;
  std::unique_lock lock(old.mutex);
  old.freed.wait(lock, [&] { return !old.closing; });
  return true;
}

// An old output smaller than this is closed at once: freeing its few pages costs less than
// starting a thread (measured: a thread to close a 5-byte file was most of a tiny run's cost).
constexpr off_t kCloseInBackgroundFrom = off_t{1} << 20;

// Closes `fd`, the old output of `size` bytes whose name is gone, from a thread that takes no
// signals when it is large; inline when it is small or no thread can be had. Nothing was
// written through the descriptor, so its close cannot lose data and its result changes nothing.
void CloseOldOutputInBackground(int fd, off_t size) {
  if (size < kCloseInBackgroundFrom) {
    if (close(fd) != 0 && errno == EINTR) HandlePendingSignal();
    return;
  }
  OldOutput& old = Old();
  JoinOldOutput();
  {
    std::lock_guard lock(old.mutex);
    old.closing = true;
  }
  static const bool joined_at_exit = std::atexit(JoinOldOutput) == 0;
  const auto start = [&] {
    try {
      old.thread = new std::thread([fd] {
        (void)close(fd);
        OldOutput& o = Old();
        std::lock_guard lock(o.mutex);
        o.closing = false;
        o.freed.notify_all();
      });
      return true;
    } catch (const std::exception&) {
      return false;  // no thread or no memory for one: closed here instead
    }
  };
  const bool started = joined_at_exit && StartThreadLeavingSignalsToMain(start);
  if (started) {
    old.retry = true;
    return;
  }
  if (close(fd) != 0 && errno == EINTR) HandlePendingSignal();
  std::lock_guard lock(old.mutex);
  old.closing = false;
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
  if (Retry([&] { return fstatat(dir_fd, path, &st, 0); }) == 0) return S_ISREG(st.st_mode);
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
  EndTransfer();
  FinishWrites(file);
  const int fd = f.fd;
  f.fd = -1;
  f.read_error = 0;
  // Linux releases the descriptor even when close fails, so it is never retried; EINTR still
  // means the data went out, and a terminating signal behind it is served by the caller.
  if (close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

// Closes every open file without reporting; false when a close failed.
bool CloseFilesOnExit() {
  bool ok = true;
  for (int file = 1; file <= kMaxFile; ++file) ok = CloseOne(file) == 0 && ok;
  JoinOldOutput();
  return ok;
}

// The report of a failed read of file `file`. ENODATA: the end of the file before the bytes it
// was said to hold; another program cut it short.
[[noreturn]] void FailRead(int file, int err) {
  if (err == ENODATA) Fail(Message::kPathFileAccessError, Operation::kReadBytes, file, err);
  FailWithError(Operation::kReadBytes, file, err);
}

// The report of a failed write of file `file`, which is closed first.
[[noreturn]] void FailWrite(int file, int err) {
  CloseOne(file);
  FailWithError(Operation::kWriteBytes, file, err);
}

// Writes all of `size` bytes to descriptor `fd` (as a void* context), a regular file whose
// writes block. Returns 0, or the error number of the failing write; a write that takes nothing
// is a full disk. A full disk waits once for the old output's space.
int WriteAllTo(void* context, const unsigned char* data, std::size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(context));
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n == 0 ? ENOSPC : errno;
      if (err == ENOSPC && OldOutputFreedForRetry()) continue;
      return err;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes two buffers to `fd` (as a void* context) with one system call where it takes them
// whole, the rest as WriteAllTo() does. Returns 0, or the error number of the failing write.
int WriteTwoTo(void* context, const unsigned char* first, std::size_t first_size,
               const unsigned char* second, std::size_t second_size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(context));
  iovec pieces[2] = {{const_cast<unsigned char*>(first), first_size},
                     {const_cast<unsigned char*>(second), second_size}};
  ssize_t n;
  do {
    n = writev(fd, pieces, 2);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // As in WriteAllTo(): a write that takes nothing is a full disk, which waits once for the
    // old output's space; then everything goes out below.
    const int err = n == 0 ? ENOSPC : errno;
    if (err != ENOSPC || !OldOutputFreedForRetry()) return err;
    n = 0;
  }
  const auto done = static_cast<std::size_t>(n);
  if (done < first_size) {
    if (const int err = WriteAllTo(context, first + done, first_size - done); err != 0) return err;
    return WriteAllTo(context, second, second_size);
  }
  return WriteAllTo(context, second + (done - first_size), second_size - (done - first_size));
}

// Starts writing `fd` from a thread of its own, which leaves the signals to the main thread.
std::unique_ptr<WriteBehind> StartWriteBehind(int fd) {
  auto behind = std::make_unique<WriteBehind>();
  const bool started = StartThreadLeavingSignalsToMain([&] {
    return behind->Start(WriteAllTo, reinterpret_cast<void*>(std::intptr_t{fd}), WriteTwoTo);
  });
  if (!started) return nullptr;
  return behind;
}

// A Transfer's reads: `size` bytes at `offset` of the input (a TransferState as the context),
// as ReadBytes() reads them. The lanes take no signals, yet EINTR is served all the same.
std::size_t TransferReadAt(void* context, unsigned char* buffer, std::size_t size,
                           std::int64_t offset, int* error) {
  const auto& t = *static_cast<const TransferState*>(context);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(t.in_fd, buffer + done, size - done,
                            static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n == 0 ? ENODATA : errno;
      return done;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

int TransferWriteAll(void* context, const unsigned char* data, std::size_t size) {
  const auto& t = *static_cast<const TransferState*>(context);
  return WriteAllTo(reinterpret_cast<void*>(std::intptr_t{t.out_fd}), data, size);
}

// One byte into the wake-up pipe; a full pipe already holds a wake-up.
void TransferWake(void* context) {
  const auto& t = *static_cast<const TransferState*>(context);
  const char byte = 0;
  ssize_t n;
  do {
    n = write(t.wake_write, &byte, 1);
  } while (n < 0 && errno == EINTR);
  // The pipe is the program's own and its reading end open: nothing else can fail.
  if (n != 1 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) std::abort();
}

// An input smaller than this is converted by the main thread alone: two threads and their
// buffers cost more than they gain on it (as the write-behind thread does, kWriteBehindFrom).
constexpr std::int64_t kTransferFrom = std::int64_t{1} << 20;

enum class Woken {
  kReady,  // the descriptor waited on, or an error on it that the next call reports
  kKey,    // a key came: the run is to stop
  kOther,  // a signal (served) or nothing
};

// Waits once, for `fd` to become ready for `events`, for a key or for a signal, which is served
// here. A wait that fails is reported as a failed write of file `file`, the output waited for.
Woken AwaitWithKeyboard(int file, int fd, short events) {
  const ConsoleHooks& console = InstalledConsoleHooks();
  const int key_fd =
      console.key_fd != nullptr && console.key_waiting != nullptr ? console.key_fd() : -1;
  pollfd fds[3] = {{fd, events, 0}, {SignalWakeFd(), POLLIN, 0}, {key_fd, POLLIN, 0}};
  if (poll(fds, 3, -1) < 0) {
    if (errno == EINTR) return Woken::kOther;
    FailWrite(file, errno);
  }
  if (fds[1].revents != 0) {
    DrainSignalWake();
    ServeSignals();  // a stop from outside is served here too, not only once the work goes on
  }
  if (fds[2].revents != 0 && console.key_waiting()) return Woken::kKey;
  return fds[0].revents != 0 ? Woken::kReady : Woken::kOther;
}

// Waits until the output `fd` of file `file` can take bytes again, serving signals meanwhile
// and watching the keyboard. False when a key came: the run is to stop.
bool AwaitRoom(int file, int fd) {
  for (;;) {
    ServeSignals();
    switch (AwaitWithKeyboard(file, fd, POLLOUT)) {
      case Woken::kReady:
        return true;
      case Woken::kKey:
        return false;
      case Woken::kOther:
        break;
    }
  }
}

// Writes `size` bytes to the output of file `file` from this thread: a pipe, a device, or a
// regular file that got no writer thread. False when a key came while it could take nothing.
bool WriteDirect(int file, int fd, const unsigned char* in, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, in + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      // A signal that cut the write short is served now, before the next write can block.
      if (done < size) HandlePendingSignal();
      continue;
    }
    if (n < 0 && errno == EINTR) {
      HandlePendingSignal();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!AwaitRoom(file, fd)) return false;
      continue;
    }
    // A write that takes nothing is a full disk; the file is closed before the report.
    const int err = n == 0 ? ENOSPC : errno;
    if (err == ENOSPC && OldOutputFreedForRetry()) continue;
    FailWrite(file, err);
  }
  return true;
}

// Ends the run when the regular file open as `fd` reads as empty but holds bytes (the
// pseudo-files of /proc and /sys): its length cannot be known, so it is not converted.
void RefuseUnknownLength(int file, int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return;
  unsigned char byte;
  const ssize_t n = Retry([&] { return pread(fd, &byte, 1, 0); });
  if (n < 0) FailWithError(Operation::kOpenBinary, file, errno);
  if (n > 0) Fail(Message::kPathFileAccessError, Operation::kOpenBinary, file, EINVAL);
}

// Opens the input named `path` as file `file`: a regular file, checked on the descriptor, so a
// name swapped for a FIFO or a device since it was found cannot make the run wait or read it.
int OpenInput(int file, const std::string& path) {
  // O_NONBLOCK: a FIFO put in its place does not wait for a writer. It changes nothing for a
  // regular file.
  const int fd =
      Retry([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) FailWithError(Operation::kOpenBinary, file, errno);
  g_files[static_cast<std::size_t>(file)].fd = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) FailWithError(Operation::kOpenBinary, file, errno);
  // Only regular files are found: anything else is no longer the file that was.
  if (!S_ISREG(st.st_mode)) Fail(Message::kFileNotFound, Operation::kOpenBinary, file, ENOENT);
  RefuseUnknownLength(file, fd, st);
  return fd;
}

// Opens the output named `path` as file `file`. An existing FIFO or character device is
// written as it is; a link is refused; anything else must be created anew, so a name that
// exists again since the delete (planted, or made by a second run) is refused as well.
// Returns the descriptor and whether it is a new regular file.
std::pair<int, bool> OpenOutput(int file, const std::string& path) {
  OpenFile& f = g_files[static_cast<std::size_t>(file)];
  struct stat named {};
  if (Retry([&] { return lstat(path.c_str(), &named); }) == 0) {
    if (S_ISLNK(named.st_mode)) {
      Fail(Message::kPathFileAccessError, Operation::kOpenBinary, file, ELOOP);
    }
    if (S_ISDIR(named.st_mode)) FailWithError(Operation::kOpenBinary, file, EISDIR);
    if (S_ISFIFO(named.st_mode) || S_ISCHR(named.st_mode)) {
      // Not blocking: a FIFO with no reader fails at once (ENXIO) instead of waiting for one,
      // and a write that cannot go on waits in AwaitRoom(), where keys and signals are seen.
      const int fd = Retry([&] {
        return open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      });
      if (fd < 0) FailWithError(Operation::kOpenBinary, file, errno);
      f.fd = fd;
      struct stat opened {};
      if (fstat(fd, &opened) != 0) FailWithError(Operation::kOpenBinary, file, errno);
      if (!SameFile(opened, named))
        Fail(Message::kPermissionDenied, Operation::kOpenBinary, file, EBUSY);
      return {fd, false};
    }
  }
  const int fd = Retry([&] {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                0666);
  });
  if (fd < 0) FailWithError(Operation::kOpenBinary, file, errno);
  f.fd = fd;
  // Held while the output is written, so a second run on the same name refuses to delete it.
  if (Retry([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    FailWithError(Operation::kOpenBinary, file, errno);
  }
  // Another run that took the lock first may have deleted it since, or put its own file there.
  struct stat opened {
  }, now{};
  if (fstat(fd, &opened) != 0) FailWithError(Operation::kOpenBinary, file, errno);
  if (Retry([&] { return lstat(path.c_str(), &now); }) != 0 || !SameFile(opened, now)) {
    Fail(Message::kPermissionDenied, Operation::kOpenBinary, file, EBUSY);
  }
  return {fd, true};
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
  // A name that another program removed since it was found is no failure: what the delete was
  // for is done, and the output is then created as usual. The empty name, which names no file
  // of its own, is "File not found".
  const auto gone = [&] { return errno == ENOENT && !path.empty(); };
  struct stat st {};
  if (Retry([&] { return stat(path.c_str(), &st); }) != 0) {
    if (gone()) return;
    FailWithError(Operation::kDeleteFile, 0, errno);
  }
  for (int file = 1; file <= kMaxFile; ++file) {
    const int fd = g_files[static_cast<std::size_t>(file)].fd;
    if (fd < 0) continue;
    struct stat open_st {};
    if (fstat(fd, &open_st) != 0) FailWithError(Operation::kDeleteFile, file, errno);
    if (SameFile(open_st, st)) Fail(Message::kFileAlreadyOpen, Operation::kDeleteFile, file, 0);
  }
  // Removing a name asks only for the folder's permission; a file that may not be written
  // (no write bit at all, or none for this user) is kept as it is.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    Fail(Message::kPathFileAccessError, Operation::kDeleteFile, 0, EACCES);
  }
  if (Retry([&] { return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS); }) != 0) {
    FailWithError(Operation::kDeleteFile, 0, errno);
  }
  // A link is never deleted: the output is no file of its own but the link's target's name.
  struct stat named {};
  if (Retry([&] { return lstat(path.c_str(), &named); }) != 0) {
    if (gone()) return;
    FailWithError(Operation::kDeleteFile, 0, errno);
  }
  if (!S_ISREG(named.st_mode))
    Fail(Message::kPathFileAccessError, Operation::kDeleteFile, 0, ELOOP);

  // The old file is opened to see that no other program holds it locked (another run writing
  // it), and kept open so that its space is freed in the background. One this user may not
  // read is opened for writing instead, which writes nothing and shortens nothing.
  const auto open_old = [&](int access) {
    return Retry([&] {
      return open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    });
  };
  int old = open_old(O_RDONLY);
  if (old < 0 && (errno == EACCES || errno == EPERM)) old = open_old(O_WRONLY);
  if (old < 0 && errno != EACCES && errno != EPERM) {
    if (gone()) return;
    if (errno == ELOOP) Fail(Message::kPathFileAccessError, Operation::kDeleteFile, 0, ELOOP);
    FailWithError(Operation::kDeleteFile, 0, errno);
  }
  if (old >= 0) {
    struct stat opened {};
    int err = 0;
    if (fstat(old, &opened) != 0) {
      err = errno;
    } else if (!SameFile(opened, named)) {
      err = EBUSY;  // replaced since it was looked at
    } else if (Retry([&] { return flock(old, LOCK_EX | LOCK_NB); }) != 0) {
      err = errno;  // EWOULDBLOCK: another program holds it
    }
    if (err != 0) {
      if (close(old) != 0 && errno == EINTR) HandlePendingSignal();
      FailWithError(Operation::kDeleteFile, 0, err);
    }
  }
  // Without a descriptor (this user may neither read nor write it, as after a chmod since the
  // check): a plain delete, its space freed here.
  if (Retry([&] { return unlink(path.c_str()); }) != 0) {
    const int err = errno;
    if (old >= 0 && close(old) != 0 && errno == EINTR) HandlePendingSignal();
    if (err == ENOENT && !path.empty()) return;  // removed meanwhile by another program
    FailWithError(Operation::kDeleteFile, 0, err);
  }
  if (old >= 0) CloseOldOutputInBackground(old, named.st_size);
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
  if (access == Access::kRead) {
    OpenInput(file, path);
    return;
  }
  const auto [fd, created] = OpenOutput(file, path);
  struct stat st {};
  if (fstat(fd, &st) != 0) FailWithError(Operation::kOpenBinary, file, errno);
  // Never write into a file that is open here (a device or FIFO opened as the input too).
  for (int other = 1; other <= kMaxFile; ++other) {
    const int other_fd = g_files[static_cast<std::size_t>(other)].fd;
    if (other == file || other_fd < 0) continue;
    struct stat other_st {};
    if (fstat(other_fd, &other_st) != 0) FailWithError(Operation::kOpenBinary, other, errno);
    if (SameFile(other_st, st)) {
      CloseOne(file);
      Fail(Message::kFileAlreadyOpen, Operation::kOpenBinary, file, 0);
    }
  }
  // Writes to a regular file never block for long, so they may run behind in a thread of
  // their own once the output is large enough to gain; a pipe or a device is written directly.
  g_files[static_cast<std::size_t>(file)].behind_later = created;
  g_files[static_cast<std::size_t>(file)].written_directly = 0;
}

std::size_t ReadBytes(int file, void* buffer, std::size_t size) {
  const int fd = Descriptor(Operation::kReadBytes, file);
  OpenFile& f = g_files[static_cast<std::size_t>(file)];
  if (f.read_error != 0) FailRead(file, f.read_error);
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) {
      HandlePendingSignal();
      continue;
    }
    if (n <= 0) {
      const int err = n == 0 ? ENODATA : errno;
      if (done == 0) FailRead(file, err);
      // What came before the failure is handed back whole; the next read reports it.
      f.read_error = err;
      return done;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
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
      FailWrite(file, err);
    }
    return true;
  }
  f.room = nullptr;
  f.written_directly += size;
  return WriteDirect(file, fd, static_cast<const unsigned char*>(buffer), size);
}

bool StartTransfer(int in, int out, std::int64_t length, std::size_t block, std::size_t capacity,
                   Transform transform) {
  const int in_fd = Descriptor(Operation::kReadBytes, in);
  const int out_fd = Descriptor(Operation::kWriteBytes, out);
  OpenFile& f = g_files[static_cast<std::size_t>(out)];
  // Only a regular file this run created, with nothing written to it yet.
  if (!f.behind_later || f.written_directly != 0 || g_transfer || length < kTransferFrom) {
    return false;
  }
  const off_t position = lseek(in_fd, 0, SEEK_CUR);
  if (position < 0) return false;
  auto t = std::make_unique<TransferState>();
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  t->wake_read = wake[0];
  t->wake_write = wake[1];
  t->in_file = in;
  t->out_file = out;
  t->in_fd = in_fd;
  t->out_fd = out_fd;
  const Transfer::Io io{TransferReadAt, TransferWriteAll, transform, TransferWake, t.get()};
  const bool started = StartThreadLeavingSignalsToMain(
      [&] { return t->transfer.Start(io, position, length, block, capacity); });
  if (!started) {
    CloseOwn(t->wake_read);
    CloseOwn(t->wake_write);
    return false;
  }
  f.behind_later = false;  // written by the lanes, never from a write-behind thread
  g_transfer = std::move(t);
  return true;
}

TransferProgress AwaitTransfer(int out, std::int64_t until) {
  if (!g_transfer || g_transfer->out_file != out) {
    Fail(Message::kIllegalFunctionCall, Operation::kWriteBytes, out, 0);
  }
  TransferState& t = *g_transfer;
  const ConsoleHooks& console = InstalledConsoleHooks();
  for (;;) {
    ServeSignals();
    const Transfer::Status status = t.transfer.status();
    if (status.write_error != 0) FailWrite(out, status.write_error);
    if (status.read_error != 0) FailRead(t.in_file, status.read_error);
    if (status.ended || status.done >= until) return {status.done, false};
    // What the screen got so far shows while this waits.
    if (console.flush != nullptr) console.flush();
    if (!t.transfer.WakeAt(until)) continue;
    switch (AwaitWithKeyboard(out, t.wake_read, POLLIN)) {
      case Woken::kReady:
        DrainWakePipe(t.wake_read);
        break;
      case Woken::kKey:
        return {t.transfer.status().done, true};
      case Woken::kOther:
        break;
    }
  }
}

std::int64_t StopTransfer(int out) {
  if (!g_transfer || g_transfer->out_file != out) {
    Fail(Message::kIllegalFunctionCall, Operation::kWriteBytes, out, 0);
  }
  const Transfer::Status status = g_transfer->transfer.Stop();
  if (status.write_error != 0) FailWrite(out, status.write_error);
  EndTransfer();
  return status.done;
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
  JoinOldOutput();
  HandlePendingSignal();
}

[[noreturn]] void EndProgram() {
  HandlePendingSignal();
  CloseAll();
  ExitProcess(0);
}

}  // namespace zeb::platform
