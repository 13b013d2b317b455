// Reads and writes on POSIX: the one place where short transfers and a transfer of nothing are
// decided, and a cut by a signal is told, for files, pipes and the terminal alike; a write that
// waits for room on a descriptor that does not block; and the flush to the disk. A full disk while
// the old output's space is being freed is waited out once (find_delete.cpp).
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/posix/internal.h"
#include "platform/system.h"

namespace zeb::platform::sys {

// Offsets and lengths of files past 2 GiB on 32-bit processors too (CMakeLists.txt).
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

int Fd(Handle handle) {
  return static_cast<int>(handle);
}

// What an interrupted or refused call means for a transfer that has moved `bytes` so far. A
// signal's cut is a result as well: the caller decides whether to go on.
Transfer Refused(std::size_t bytes) {
  if (errno == EINTR) return {bytes, Status::kInterrupted, EINTR};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {bytes, Status::kWouldBlock, errno};
  return {bytes, Status::kFailed, errno};
}

}  // namespace

Transfer ReadSome(Handle handle, void* buffer, std::size_t size) {
  const ssize_t n = read(Fd(handle), buffer, size);
  if (n > 0) return {static_cast<std::size_t>(n), Status::kDone, 0};
  if (n == 0) return {0, Status::kEnd, 0};
  return Refused(0);
}

Transfer ReadAt(Handle handle, void* buffer, std::size_t size, std::int64_t offset) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(Fd(handle), bytes + done, size - done,
                            static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return {done, Status::kEnd, 0};
    } else {
      return Refused(done);
    }
  }
  return {done, Status::kDone, 0};
}

Transfer WriteAll(Handle handle, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(Fd(handle), bytes + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // A write that takes nothing: a full disk.
    if (n == 0) return {done, Status::kFailed, ENOSPC};
    return Refused(done);
  }
  return {done, Status::kDone, 0};
}

}  // namespace zeb::platform::sys

namespace zeb::platform::posix {

// Sends `data` to the socket `fd` without waiting for room: what it took, kWouldBlock when
// the rest finds none. Nothing when `fd` is no socket.
std::optional<sys::Transfer> SendToSocket(int fd, std::string_view data) {
  sys::Transfer done;
  while (done.bytes < data.size()) {
    const ssize_t n =
        send(fd, data.data() + done.bytes, data.size() - done.bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == ENOTSOCK && done.bytes == 0) return std::nullopt;
    if (errno == EINTR) return sys::Transfer{done.bytes, sys::Status::kInterrupted, EINTR};
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return sys::Transfer{done.bytes, sys::Status::kWouldBlock, 0};
    }
    return sys::Transfer{done.bytes, sys::Status::kFailed, errno};
  }
  return done;
}

sys::Transfer WriteWhole(int fd, std::string_view text, RoomLimit& limit) {
  sys::Transfer done;
  for (;;) {
    const sys::Transfer t = sys::WriteAll(fd, text.data(), text.size());
    done.bytes += t.bytes;
    if (t.status != sys::Status::kWouldBlock) return {done.bytes, t.status, t.error};
    text.remove_prefix(t.bytes);
    if (limit.room && !limit.until) limit.until = Clock::now() + *limit.room;
    const Clock::time_point deadline = limit.until.value_or(Clock::time_point::max());
    const Seen seen = WaitFor(-1, fd, deadline);
    if (seen.error != 0) return {done.bytes, sys::Status::kFailed, seen.error};
    if (seen.signalled) return {done.bytes, sys::Status::kInterrupted, EINTR};
    // A wake-up meant for another wait: the write is tried again.
    if (seen.room == 0 && !seen.woken && Clock::now() >= deadline) {
      return {done.bytes, sys::Status::kWouldBlock, 0};
    }
  }
}

}  // namespace zeb::platform::posix

namespace zeb::platform::sys {

int Close(Handle handle) {
  // Linux releases the descriptor even when close fails, so it is never made again; EINTR
  // still means the data went out.
  if (close(Fd(handle)) != 0 && errno != EINTR) return errno;
  return 0;
}

int FlushToDisk(Handle handle) {
  return posix::Retry([&] { return fdatasync(Fd(handle)); }) == 0 ? 0 : errno;
}

int StartWriteBack(Handle handle, std::int64_t offset, std::int64_t size) {
#if defined(SYNC_FILE_RANGE_WRITE)
  // Pages already on their way are left alone; the call does not wait for any.
  if (posix::Retry(
          [&] { return sync_file_range(Fd(handle), offset, size, SYNC_FILE_RANGE_WRITE); }) == 0) {
    return 0;
  }
  // A file system that cannot start write-back early is flushed at the end all the same.
  if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS) return 0;
  return errno;
#else
  (void)handle;
  (void)offset;
  (void)size;
  return 0;
#endif
}

int EndOfFileError() {
  return ENODATA;
}

int ClosedError() {
  return EBADF;
}

int OutOfMemoryError() {
  return ENOMEM;
}

int InterruptedError() {
  return EINTR;
}

std::size_t WholeWriteLimit(FileKind kind) {
  return kind == FileKind::kPipe ? PIPE_BUF : 0;
}

Length FileLength(Handle handle) {
  struct stat st {};
  if (fstat(Fd(handle), &st) != 0) return {0, errno};
  return {static_cast<std::int64_t>(st.st_size), 0};
}

}  // namespace zeb::platform::sys
