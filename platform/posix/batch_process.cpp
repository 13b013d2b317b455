// The batch's process on POSIX: the signals that stop a batch (recorded by the handlers both
// programs share, looked at between blocks and files and in each wait), the arguments, the
// standard streams, the processors and the system's words for an error.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/batch.h"
#include "platform/posix/file_rules.h"
#include "platform/posix/internal.h"
#include "platform/system.h"

namespace zeb::platform::batch {

namespace {

bool g_stdin_closed = false;   // set once, before any thread
bool g_stdout_closed = false;  // set once, before any thread
// Where the lines and the converted data go: standard output and error, or a description of
// the batch's own on the same pipe or terminal that does not block, so that a full one is
// waited for where a signal that stops the batch is seen.
int g_out = STDOUT_FILENO;
int g_err = STDERR_FILENO;

// The strerror_r of the GNU C library returns its text; the POSIX one fills the buffer.
[[maybe_unused]] std::string TextOf(const char* text, const char*) {
  return text;
}
[[maybe_unused]] std::string TextOf(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}

}  // namespace

void Start() {
  g_stdin_closed = fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF;
  g_stdout_closed = fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF;
  sys::PrepareProcess();
  sys::InstallSignalHandlers(sys::Signals::kBatch);
  g_out = posix::OwnNonBlocking(STDOUT_FILENO);
  g_err = posix::OwnNonBlocking(STDERR_FILENO);
  // Read while no job's thread can create a file with the mask changed.
  (void)posix::CreationMask();
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

int StopSignal() {
  return sys::PendingSignal();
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
  return !g_stdout_closed && posix::WriteLines(g_out, text) == 0;
}

bool WriteError(std::string_view text) {
  return posix::WriteLines(g_err, text) == 0;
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

bool StandardInputWasClosed() {
  return batch::g_stdin_closed;
}

bool StandardOutputWasClosed() {
  return batch::g_stdout_closed;
}

int BatchOutput() {
  return batch::g_out;
}

}  // namespace zeb::platform::posix
