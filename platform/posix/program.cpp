// The process on POSIX: signal handlers that only record, the end by a signal's own default
// action, the error report and the exit.
#include "platform/program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/error_map.h"

namespace zeb::platform {

namespace {

// Handlers only record what arrived; the run notices at its next poll or interrupted call and
// leaves through the normal path, so nothing allocates or writes inside a handler.
volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_resized = 0;
bool g_failing = false;
bool g_exiting = false;
ConsoleHooks g_console;
bool (*g_close_files)() = nullptr;

bool CloseFiles() {
  return g_close_files == nullptr || g_close_files();
}

bool RestoreConsole() {
  return g_console.restore == nullptr || g_console.restore();
}

// The self-pipe: each handler writes a byte to it, so a wait that watches its reading end wakes.
int g_wake[2] = {-1, -1};

// Async-signal-safe: one write to a pipe that never blocks (a full pipe already wakes the wait),
// with errno kept for the code the signal interrupted.
void Wake() {
  if (g_wake[1] < 0) return;
  const int saved = errno;
  const char byte = 1;
  (void)!write(g_wake[1], &byte, 1);
  errno = saved;
}

extern "C" void OnTerminatingSignal(int sig) {
  if (g_signal == 0) g_signal = sig;
  Wake();
}

extern "C" void OnResize(int) {
  g_resized = 1;
  Wake();
}

volatile std::sig_atomic_t g_stop = 0;

extern "C" void OnStop(int) {
  g_stop = 1;
  Wake();
}

void Install(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocked read or write returns EINTR, so a signal is noticed at once.
  action.sa_flags = 0;
  // sigaction fails only for a signal number that does not exist: a fault of this program.
  if (sigaction(sig, &action, nullptr) != 0) std::abort();
}

// Writes the whole of `text` to standard error; the last resort when the console is gone.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to tell: the exit status still says it
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// True when `sig` was ignored when the program started (nohup ignores SIGHUP, a shell without
// job control SIGTSTP, a background job SIGINT): it stays ignored.
bool Ignored(int sig) {
  struct sigaction current {};
  return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Delivers `sig` to this process with its default action: the process ends or stops by it.
void RaiseDefault(int sig) {
  sigset_t set;
  if (signal(sig, SIG_DFL) != SIG_ERR && sigemptyset(&set) == 0 && sigaddset(&set, sig) == 0 &&
      sigprocmask(SIG_UNBLOCK, &set, nullptr) == 0) {
    raise(sig);
  }
}

}  // namespace

void SetConsoleHooks(const ConsoleHooks& hooks) {
  g_console = hooks;
}

const ConsoleHooks& InstalledConsoleHooks() {
  return g_console;
}

int SignalWakeFd() {
  return g_wake[0];
}

void DrainSignalWake() {
  if (g_wake[0] < 0) return;
  char buffer[64];
  for (;;) {
    const ssize_t n = read(g_wake[0], buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: empty. The pipe is the program's own, so nothing else can go wrong with it.
    return;
  }
}

void SetCloseFilesHook(bool (*close_files)()) {
  g_close_files = close_files;
}

void InstallSignalHandlers() {
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without the pipe a wait would miss signals; no run without it.
    Fail(Message::kTooManyFiles, Operation::kConsole, 0, errno);
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    if (!Ignored(sig)) Install(sig, OnTerminatingSignal);
  }
  if (!Ignored(SIGTSTP)) Install(SIGTSTP, OnStop);
  Install(SIGWINCH, OnResize);
  // Past a file size limit (ulimit -f) a write then fails with EFBIG and is reported as
  // "Disk full", rather than the signal ending the run with the terminal in raw mode.
  Install(SIGXFSZ, SIG_IGN);
}

bool SignalArrived() {
  return g_signal != 0;
}

bool Exiting() {
  return g_exiting;
}

void HandlePendingSignal() {
  const int sig = g_signal;
  if (sig == 0 || g_exiting) return;
  g_exiting = true;
  // Whatever was written so far stays: the output ends on a whole converted byte.
  CloseFiles();
  RestoreConsole();
  // End by the same signal, so the parent sees what ended the run.
  RaiseDefault(sig);
  _exit(128 + sig);  // only when the signal could not end the process itself
}

bool TakeStop() {
  if (g_stop == 0) return false;
  g_stop = 0;
  return true;
}

void StopProcess() {
  // Stopped by the signal's own default action; execution goes on here after SIGCONT.
  RaiseDefault(SIGTSTP);
  Install(SIGTSTP, OnStop);
}

bool TakeResize() {
  if (g_resized == 0) return false;
  g_resized = 0;
  return true;
}

[[noreturn]] void ExitProcess(int status) {
  if (status == 0 && g_console.flush != nullptr) g_console.flush();
  g_exiting = true;
  if (!RestoreConsole() && status == 0) {
    WriteStderr("zeb: the terminal's settings could not be restored\n");
    status = 255;
  }
  std::exit(status);
}

[[noreturn]] void Fail(Message message, Operation operation, int file, int err) {
  HandlePendingSignal();
  if (g_failing) ExitProcess(255);  // a failure while reporting one: the first one counts
  g_failing = true;
  const std::string line = ReportLine(message, operation, file, err);
  if (g_console.print_report == nullptr || !g_console.print_report(line)) {
    WriteStderr("\n" + line + "\n");
  }
  // The run has failed already; a close that fails as well changes nothing in what is said.
  CloseFiles();
  if (g_console.await_key != nullptr) g_console.await_key();
  ExitProcess(255);
}

[[noreturn]] void FailWithError(Operation operation, int file, int err) {
  Fail(MessageFor(operation, err), operation, file, err);
}

}  // namespace zeb::platform
