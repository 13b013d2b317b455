// The batch's services for the filter and the dates on POSIX: standard input and output as data,
// the times of inputs and new files, and the looks at an output that change nothing (-u, -n).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "platform/batch.h"
#include "platform/posix/file_rules.h"
#include "platform/posix/internal.h"
#include "platform/system.h"

namespace zeb::platform::batch {

namespace {

using posix::Retry;

// How long the lines still have to find room once a signal stops the batch: its last line is for
// a reader that is slow, not for one that reads no more.
constexpr std::chrono::milliseconds kRoomAfterStop{2000};
// A line found no room in that time: the lines after it do not wait.
std::atomic<bool> g_room_gone{false};

constexpr std::int64_t kNs = 1000000000;

Time TimeOf(const struct timespec& t) {
  return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::int32_t>(t.tv_nsec)};
}

struct timespec TimeSpec(const Time& time) {
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(time.seconds);
  t.tv_nsec = static_cast<long>(time.nanoseconds);
  return t;
}

// Waits until `fd` has `events` ready (or failed), or the wait fails. A signal that stops the
// batch ends the wait: at once, or for `lines` once they have had kRoomAfterStop. 0, EINTR for
// the signal, or the error number of the wait.
int AwaitReady(int fd, short events, bool lines = false) {
  std::optional<posix::Clock::time_point> until;
  for (;;) {
    int timeout = -1;
    const bool stopped = StopSignal() != 0;
    if (stopped) {
      if (!lines || g_room_gone) return EINTR;
      const posix::Clock::time_point now = posix::Clock::now();
      if (!until) until = now + kRoomAfterStop;
      if (now >= *until) {
        g_room_gone = true;
        return EINTR;
      }
      timeout =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*until - now).count());
    }
    // The wake-up pipe, which no one reads in a batch: ready from the first signal on.
    struct pollfd ready[2] = {{fd, events, 0}, {stopped ? -1 : posix::WakeUpFd(), POLLIN, 0}};
    const int n = poll(ready, 2, timeout);
    if (n > 0 && ready[0].revents != 0) return 0;
    // EINTR: a signal, looked at above.
    if (n < 0 && errno != EINTR) return errno;
  }
}

// Writes all of `size` bytes to `fd`, waiting for room as AwaitReady() does when it is full. 0,
// or the error number (EINTR: a signal stopped the batch).
int WriteWaiting(int fd, const void* data, std::size_t size, bool lines) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (;;) {
    // A socket as standard output is not opened anew: its sends do not wait instead, so that a
    // signal is seen while it is full.
    const std::string_view rest(reinterpret_cast<const char*>(bytes), size);
    const auto sent = posix::SendToSocket(fd, rest);
    const sys::Transfer t = sent ? *sent : sys::WriteAll(fd, bytes, size);
    if (t.status == sys::Status::kDone) return 0;
    if (t.status != sys::Status::kWouldBlock && t.status != sys::Status::kInterrupted) {
      return t.error != 0 ? t.error : EIO;
    }
    bytes += t.bytes;
    size -= t.bytes;
    // Full, or cut short by a signal: the wait tells whether the batch goes on.
    if (const int err = AwaitReady(fd, POLLOUT, lines); err != 0) return err;
  }
}

// The granularity of the times of the file system that holds `fd`, in nanoseconds.
std::int64_t Granularity(int fd) {
  constexpr long kFat = 0x4d44, kExfat = 0x2011BAB0;
  struct statfs fs {};
  if (Retry([&] { return fstatfs(fd, &fs); }) != 0) return 1;
  // FAT keeps modification times in 2 s, exFAT in 10 ms.
  if (static_cast<long>(fs.f_type) == kFat) return 2 * kNs;
  if (static_cast<long>(fs.f_type) == kExfat) return kNs / 100;
  return 1;
}

}  // namespace

bool OutputIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

void Input::OpenStandardInput() {
  // Not ours to close: no handle is held, ReadStream() reads descriptor 0.
  handle_ = -1;
  length_ = 0;
}

Input::Read Input::ReadStream(void* buffer, std::size_t size) const {
  if (posix::StandardInputWasClosed()) return {0, Problem{Reason::kSystem, EBADF}};
  for (;;) {
    if (const int err = AwaitReady(STDIN_FILENO, POLLIN); err != 0)
      return {0, Problem{Reason::kSystem, err}};
    const sys::Transfer t = sys::ReadSome(STDIN_FILENO, buffer, size);
    if (t.status == sys::Status::kDone || t.status == sys::Status::kEnd)
      return {t.bytes, std::nullopt};
    // Another program made standard input non-blocking, or a signal cut the read short: the
    // next wait sees when it has more, or that the batch stops.
    if (t.status != sys::Status::kWouldBlock && t.status != sys::Status::kInterrupted)
      return {t.bytes, Problem{Reason::kSystem, t.error != 0 ? t.error : EIO}};
  }
}

std::optional<Problem> Input::Times(FileTimes& times) const {
  struct stat st {};
  if (fstat(static_cast<int>(handle_), &st) != 0) return Problem{Reason::kSystem, errno};
  times.access = TimeOf(st.st_atim);
  times.modify = TimeOf(st.st_mtim);
  return std::nullopt;
}

std::optional<Problem> Replacement::SetTimes(const FileTimes& times) {
  const struct timespec both[2] = {TimeSpec(times.access), TimeSpec(times.modify)};
  if (Retry([&] { return futimens(static_cast<int>(handle_), both); }) != 0) {
    return Problem{Reason::kSystem, errno};
  }
  return std::nullopt;
}

int WriteStandardOutput(const void* data, std::size_t size) {
  if (posix::StandardOutputWasClosed()) return EBADF;
  return WriteWaiting(posix::BatchOutput(), data, size, false);
}

OutputLook LookAtOutput(const Folder& folder, std::string_view base) {
  const int at = static_cast<int>(folder.handle());
  const std::string name(base);
  OutputLook look;
  struct stat st {};
  if (Retry([&] { return fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) return look;
  look.regular = S_ISREG(st.st_mode);
  look.modify = TimeOf(st.st_mtim);
  look.granularity = Granularity(at);
  return look;
}

std::optional<Problem> CheckOutput(const Folder& folder, std::string_view base,
                                   const Input& input) {
  const int at = static_cast<int>(folder.handle());
  const std::string name(base);
  struct stat st {};
  if (Retry([&] { return fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return Problem{Reason::kSystem, errno};
  }
  const auto is_input = [&](const struct stat& s) {
    return posix::IdentityOf(s) == input.identity();
  };
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    const bool to_input = fstatat(at, name.c_str(), &target, 0) == 0 && is_input(target);
    return Problem{to_input ? Reason::kOutputIsInput : Reason::kOutputIsLink, 0};
  }
  if (S_ISDIR(st.st_mode)) return Problem{Reason::kFolder, 0};
  if (!S_ISREG(st.st_mode)) return Problem{Reason::kNotRegular, 0};
  if (is_input(st)) return Problem{Reason::kOutputIsInput, 0};
  const posix::WriteLook rights = posix::LookAtWriteRights(at, name.c_str(), st);
  if (rights.no_write_bit || rights.error == EACCES || rights.error == EPERM) {
    return Problem{Reason::kReadOnly, 0};
  }
  if (rights.error != 0 && rights.error != ENOENT) return Problem{Reason::kSystem, rights.error};
  return std::nullopt;
}

}  // namespace zeb::platform::batch

namespace zeb::platform::posix {

int WriteLines(int fd, std::string_view text) {
  return batch::WriteWaiting(fd, text.data(), text.size(), true);
}

}  // namespace zeb::platform::posix
