// The batch's process on POSIX: the signals that stop a batch (recorded, looked at between
// blocks and files), the arguments, the standard streams, the processors and the system's words
// for an error.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/batch.h"
#include "platform/posix/file_rules.h"
#include "platform/posix/internal.h"
#include "platform/system.h"

namespace zeb::platform::batch {

namespace {

// The handler only records the signal; the workers and the main thread look at it between
// blocks and files. An atomic, not a volatile sig_atomic_t: other threads read it; lock-free, so
// a handler may set it.
std::atomic<int> g_stop_signal{0};
bool g_stdout_closed = false;  // set once, before any thread
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int sig) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, sig);
}

void Install(int sig, void (*handler)(int)) {
  struct sigaction current {};
  // A signal ignored when the program started (nohup's SIGHUP) stays ignored.
  if (handler != SIG_IGN && sigaction(sig, nullptr, &current) == 0 &&
      current.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = handler;
  if (sigemptyset(&action.sa_mask) != 0) std::abort();  // cannot fail for a valid set
  // Reads and writes of regular files are not cut short by a signal anyway; the batch looks at
  // it between blocks.
  action.sa_flags = SA_RESTART;
  if (sigaction(sig, &action, nullptr) != 0) std::abort();  // no such signal: a fault of ours
}

// The strerror_r of the GNU C library returns its text; the POSIX one fills the buffer.
[[maybe_unused]] std::string TextOf(const char* text, const char*) {
  return text;
}
[[maybe_unused]] std::string TextOf(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}

// Writes all of `text` to `fd`; a descriptor that does not block (shared with another program
// that set it so) is waited for when it is full, as a blocking one would be, so that no line is
// lost.
bool WriteWaiting(int fd, std::string_view text) {
  posix::RoomLimit no_limit;
  return posix::WriteWhole(fd, text, no_limit);
}

}  // namespace

void Start() {
  g_stdout_closed = fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF;
  sys::PrepareProcess();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) Install(sig, OnStopSignal);
  // A closed standard error fails its write (which the exit status still tells) instead of
  // ending the process with new files left behind; past the file size limit (ulimit -f) a write
  // fails with EFBIG, a failure of that file.
  Install(SIGPIPE, SIG_IGN);
  Install(SIGXFSZ, SIG_IGN);
  // Read while no job's thread can create a file with the mask changed.
  (void)posix::CreationMask();
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

int StopSignal() {
  return g_stop_signal.load();
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

void EndBySignal(int signal) {
  sys::EndBySignal(signal);
}

void Exit(int status) {
  sys::Exit(status);
}

bool WriteOutput(std::string_view text) {
  return !g_stdout_closed && WriteWaiting(STDOUT_FILENO, text);
}

bool WriteError(std::string_view text) {
  return WriteWaiting(STDERR_FILENO, text);
}

bool ErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

int ErrorWidth() {
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

std::string ErrorText(int error) {
  char buffer[256] = "";
  return TextOf(strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace zeb::platform::batch

namespace zeb::platform::posix {

bool StandardOutputWasClosed() {
  return batch::g_stdout_closed;
}

}  // namespace zeb::platform::posix
