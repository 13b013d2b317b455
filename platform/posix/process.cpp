// The process on POSIX: standard descriptors made safe, the report's memory set aside, signal
// handlers that only record (or, for a fault, give the terminal back and die), the self-pipe
// that wakes every wait, the end by a signal's own default action, and the exit.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "platform/error_map.h"
#include "platform/posix/internal.h"
#include "platform/system.h"

namespace zeb::platform {

namespace {

// Handlers only record what arrived; the run notices at its next poll or interrupted call and
// leaves through the normal path, so nothing allocates or writes inside a handler but the one
// byte that wakes the waits.
volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_continued = 0;
volatile std::sig_atomic_t g_resized = 0;

// The self-pipe: each handler writes a byte to it, so a wait that watches its reading end wakes.
int g_wake[2] = {-1, -1};

// Async-signal-safe: one write to a pipe that never blocks (a full pipe already wakes the wait),
// with errno kept for the code the signal interrupted.
void WakeFromHandler() {
  if (g_wake[1] < 0) return;
  const int saved = errno;
  const char byte = 1;
  (void)!write(g_wake[1], &byte, 1);
  errno = saved;
}

extern "C" void OnTerminatingSignal(int sig) {
  if (g_signal == 0) g_signal = sig;
  WakeFromHandler();
}

extern "C" void OnStop(int) {
  g_stop = 1;
  WakeFromHandler();
}

extern "C" void OnContinue(int) {
  g_continued = 1;
  WakeFromHandler();
}

extern "C" void OnResize(int) {
  g_resized = 1;
  WakeFromHandler();
}

// A fault (or the same signal sent from outside): the run cannot go on, so the terminal is given
// back from here, with async-signal-safe calls only, and the signal is raised again. Installed
// with SA_RESETHAND and SA_NODEFER, so it meets its default action and ends the process.
extern "C" void OnCrash(int sig) {
  posix::RestoreTerminalAtCrash();
  sigset_t set;
  // A fault in a thread that blocks signals still reaches its default action.
  if (sigemptyset(&set) == 0 && sigaddset(&set, sig) == 0) sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

// Installs `handler` for `sig`. With `keep_ignored`, a signal that was ignored stays ignored
// (nohup ignores SIGHUP, a shell without job control SIGTSTP, a background job SIGINT): the old
// action comes back from the same call, and is put back when it was SIG_IGN. That takes one
// call per signal, not a look and then a change; the caller blocks the signals meanwhile, and
// putting SIG_IGN back drops one that came in between.
void Install(int sig, void (*handler)(int), int flags = 0, bool keep_ignored = false) {
  struct sigaction action {
  }, old{};
  action.sa_handler = handler;
  if (sigemptyset(&action.sa_mask) != 0) std::abort();  // cannot fail for a valid set
  // No SA_RESTART: a blocked read or write returns EINTR, so a signal is noticed at once.
  action.sa_flags = flags;
  // sigaction fails only for a signal number that does not exist, a fault of this program, or
  // for one that a tool running the program keeps for itself and shows as ignored (valgrind's
  // highest real-time signal).
  if (sigaction(sig, &action, keep_ignored ? &old : nullptr) != 0) {
    if (!keep_ignored || sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_IGN) {
      std::abort();
    }
    return;
  }
  if (keep_ignored && old.sa_handler == SIG_IGN && sigaction(sig, &old, nullptr) != 0) {
    std::abort();
  }
}

// The signals whose default action ends the process and that the run notices and ends by the
// normal path: the output closed on a whole converted byte, the console given back.
constexpr int kTerminatingSignals[] = {
    SIGINT,    SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGUSR1,
    SIGUSR2,   SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Faults: after one of these nothing of the program can be trusted to run on.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// The signals that end the run, the real-time ones included; blocked for the last steps of the
// exit.
sigset_t g_terminating;

// The mask of the thread that starts threads of the program, while they are started.
sigset_t g_before_new_threads;

// The crash handler's own stack, so that it runs even when the fault is a stack overflow.
alignas(16) char g_crash_stack[64 * 1024];

// Memory the report may need when the run's memory ran out; given back just before it.
void* g_report_memory = nullptr;
constexpr std::size_t kReportMemory = std::size_t{64} * 1024;

bool WriteAllTo(int fd, std::string_view text) {
  const sys::Transfer t = sys::WriteAll(fd, text.data(), text.size());
  return t.status == sys::Status::kDone;
}

// A failure before the console is set up: the report is put together on the stack and goes to
// standard output on a line of its own, as every report does (CR LF, as in a redirected output;
// at a terminal still in its normal mode the CR is harmless), and to standard error too, after
// "zeb: ", when that is another file (or standard output cannot take it). No key is awaited: there
// is no console to wait with.
[[noreturn]] void FailEarly(Message message, Operation operation, int err) {
  char line[128];
  const std::string_view text(line, ReportLineInto(line, sizeof line, message, operation, 0, err));
  const bool shown = WriteAllTo(STDOUT_FILENO, "\r\n") && WriteAllTo(STDOUT_FILENO, text) &&
                     WriteAllTo(STDOUT_FILENO, "\r\n");
  if (!shown || sys::StandardErrorShowsReports()) {
    (void)(WriteAllTo(STDERR_FILENO, "zeb: ") && WriteAllTo(STDERR_FILENO, text) &&
           WriteAllTo(STDERR_FILENO, "\n"));
  }
  _exit(255);
}

// Opens the null device on each of descriptors 0, 1 and 2 that is closed. The lowest free
// number is the one taken, and the lower ones are open by then, so each lands where it belongs.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int got =
        posix::Retry([&] { return open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY); });
    // Without the null device a file opened later could become a standard stream: no run.
    if (got < 0) {
      const int err = errno;
      FailEarly(MessageFor(Operation::kConsole, err), Operation::kConsole, err);
    }
    if (got != fd) std::abort();  // cannot happen: the lowest free number is always taken
  }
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

namespace posix {

int WakeFd() {
  return g_wake[0];
}

bool TakeResized() {
  if (g_resized == 0) return false;
  g_resized = 0;
  return true;
}

void NoteResized() {
  g_resized = 1;
}

void DrainWake() {
  if (g_wake[0] < 0) return;
  char buffer[64];
  // EAGAIN: empty. The pipe is the program's own, so nothing else can go wrong with it.
  while (sys::ReadSome(g_wake[0], buffer, sizeof buffer).status == sys::Status::kDone) {
  }
}

}  // namespace posix

namespace sys {

void PrepareProcess() {
  OpenStandardDescriptors();
  g_report_memory = std::malloc(kReportMemory);
  if (g_report_memory == nullptr) FailEarly(Message::kTooManyFiles, Operation::kRun, ENOMEM);
}

void InstallSignalHandlers() {
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without the pipe a wait would miss signals; no run without it.
    const int err = errno;
    FailEarly(MessageFor(Operation::kConsole, err), Operation::kConsole, err);
  }
  if (sigemptyset(&g_terminating) != 0) std::abort();
  // Every signal waits while the handlers go in (see Install); fails only for an invalid
  // argument, which this is not.
  sigset_t all, before;
  if (sigfillset(&all) != 0 || sigprocmask(SIG_BLOCK, &all, &before) != 0) std::abort();
  const auto terminating = [](int sig) {
    if (sigaddset(&g_terminating, sig) != 0) std::abort();  // no such signal: a fault of ours
    Install(sig, OnTerminatingSignal, 0, true);
  };
  for (int sig : kTerminatingSignals) terminating(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) terminating(sig);
  stack_t stack{};
  stack.ss_sp = g_crash_stack;
  stack.ss_size = sizeof g_crash_stack;
  // Without its own stack the crash handler still runs for every fault but a stack overflow,
  // which then ends the process by SIGSEGV all the same.
  const int crash_flags =
      SA_RESETHAND | SA_NODEFER | (sigaltstack(&stack, nullptr) == 0 ? SA_ONSTACK : 0);
  for (int sig : kCrashSignals) Install(sig, OnCrash, crash_flags, true);
  Install(SIGTSTP, OnStop, 0, true);
  // The process still continues as always; the handler only tells the run so.
  Install(SIGCONT, OnContinue);
  Install(SIGWINCH, OnResize);
  // Past a file size limit (ulimit -f) a write then fails with EFBIG and is reported as
  // "Disk full", rather than the signal ending the run with the terminal in raw mode.
  Install(SIGXFSZ, SIG_IGN);
  if (sigprocmask(SIG_SETMASK, &before, nullptr) != 0) std::abort();
}

int PendingSignal() {
  return g_signal;
}

bool TakeStopRequest() {
  if (g_stop == 0) return false;
  g_stop = 0;
  return true;
}

bool TakeContinued() {
  if (g_continued == 0) return false;
  g_continued = 0;
  return true;
}

void StopProcess() {
  // Stopped by the signal's own default action; execution goes on here after SIGCONT.
  RaiseDefault(SIGTSTP);
  Install(SIGTSTP, OnStop);
}

[[noreturn]] void EndBySignal(int sig) {
  RaiseDefault(sig);
  _exit(128 + sig);  // only when the signal could not end the process itself
}

int HoldSignalsForExit() {
  // Fails only for an invalid argument, which this is not.
  if (sigprocmask(SIG_BLOCK, &g_terminating, nullptr) != 0) std::abort();
  return g_signal;
}

[[noreturn]] void Exit(int status) {
  std::exit(status);
}

void HoldSignalsForNewThreads() {
  sigset_t blocked;
  if (sigfillset(&blocked) != 0) std::abort();
  for (int sig : kCrashSignals) {
    if (sigdelset(&blocked, sig) != 0) std::abort();
  }
  // Fails only for an invalid argument, which this is not.
  if (pthread_sigmask(SIG_BLOCK, &blocked, &g_before_new_threads) != 0) std::abort();
}

void ReleaseSignalsAfterNewThreads() {
  if (pthread_sigmask(SIG_SETMASK, &g_before_new_threads, nullptr) != 0) std::abort();
}

void ReleaseReportMemory() {
  std::free(g_report_memory);
  g_report_memory = nullptr;
}

bool WriteStandardError(std::string_view text) {
  return WriteAllTo(STDERR_FILENO, text);
}

bool StandardErrorShowsReports() {
  struct stat out {
  }, err{};
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return true;
  return out.st_dev != err.st_dev || out.st_ino != err.st_ino;
}

std::string_view StandardErrorLineEnd() {
  return "\n";
}

void Wake() {
  if (g_wake[1] < 0) return;
  const char byte = 0;
  // A full pipe already holds a wake-up; nothing else can fail on the program's own pipe.
  (void)WriteAll(g_wake[1], &byte, 1);
}

}  // namespace sys

}  // namespace zeb::platform
