// The process on POSIX: standard descriptors made safe, memory for the run made sure of, signal
// handlers that only record (or, for a crash, give the terminal back and die), the end by a
// signal's own default action, the error report and the exit.
#include "platform/program.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "platform/error_map.h"
#include "platform/hooks.h"

namespace zeb::platform {

namespace {

// Handlers only record what arrived; the run notices at its next poll or interrupted call and
// leaves through the normal path, so nothing allocates or writes inside a handler.
volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_resized = 0;
bool g_exiting = false;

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

// A fault (or the same signal sent from outside): the run cannot go on, so the terminal is given
// back from here, with async-signal-safe calls only, and the signal is raised again. Installed
// with SA_RESETHAND and SA_NODEFER, so it meets its default action and ends the process.
extern "C" void OnCrash(int sig) {
  if (InstalledConsoleHooks().restore_at_crash != nullptr)
    InstalledConsoleHooks().restore_at_crash();
  sigset_t set;
  // A fault in a thread that blocks signals still reaches its default action.
  if (sigemptyset(&set) == 0 && sigaddset(&set, sig) == 0) sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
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

void Install(int sig, void (*handler)(int), int flags = 0) {
  struct sigaction action {};
  action.sa_handler = handler;
  if (sigemptyset(&action.sa_mask) != 0) std::abort();  // cannot fail for a valid set
  // No SA_RESTART: a blocked read or write returns EINTR, so a signal is noticed at once.
  action.sa_flags = flags;
  // sigaction fails only for a signal number that does not exist: a fault of this program.
  if (sigaction(sig, &action, nullptr) != 0) std::abort();
}

// The signals whose default action ends the process and that the run notices and ends by the
// normal path: the output closed on a whole converted byte, the console given back.
std::vector<int> TerminatingSignals() {
  std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGUSR1,
                              SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO};
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  return signals;
}

// Faults: after one of these nothing of the program can be trusted to run on.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// The terminating signals, blocked for the last steps of the exit.
sigset_t g_terminating;

// The crash handler's own stack, so that it runs even when the fault is a stack overflow.
alignas(16) char g_crash_stack[64 * 1024];

// Memory the report may need when the run's memory ran out; given back just before it.
void* g_report_memory = nullptr;
constexpr std::size_t kReportMemory = std::size_t{64} * 1024;
// What a run allocates once its files are open, with room to spare: the input block (256 KiB)
// and the buffer a block is converted into (twice that). Made sure of before any file is
// touched. The writer thread's slots are not counted: without them the output is written
// directly.
constexpr std::size_t kRunMemory = std::size_t{1} << 20;

// Writes all of `text` to `fd`; false when it could not.
bool WriteAllTo(int fd, std::string_view text);

// A failure before the console is set up, or with no memory left even for the report's text:
// the report is put together on the stack and goes to standard output on a line of its own, as
// every report does (CR LF, as in a redirected output; at a terminal still in its normal mode
// the CR is harmless), or to standard error when standard output cannot take it. No key is
// awaited: there is no console to wait with.
[[noreturn]] void FailEarly(Message message, Operation operation, int err) {
  char line[128];
  const std::size_t n = ReportLineInto(line, sizeof line, message, operation, 0, err);
  const std::string_view text(line, n);
  if (!WriteAllTo(STDOUT_FILENO, "\r\n") || !WriteAllTo(STDOUT_FILENO, text) ||
      !WriteAllTo(STDOUT_FILENO, "\r\n")) {
    WriteReportToStandardError(text);
  }
  _exit(255);
}

// Opens the null device on each of descriptors 0, 1 and 2 that is closed. The lowest free
// number is the one taken, and the lower ones are open by then, so each lands where it belongs.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got;
    do {
      got = open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    } while (got < 0 && errno == EINTR);
    // Without the null device a file opened later could become a standard stream: no run.
    if (got < 0) {
      const int err = errno;
      FailEarly(MessageFor(Operation::kConsole, err), Operation::kConsole, err);
    }
    if (got != fd) std::abort();  // cannot happen: the lowest free number is always taken
  }
}

void WriteStderr(std::string_view text);

// Takes the memory of a run from the system once and keeps it in the process: freed blocks
// stay with the process instead of going back, and blocks up to 4 MiB come from the heap. So
// a run that starts has what it needs once its files are open. Also sets the report's reserve
// aside.
void ReserveMemory() {
  // mallopt says 0 only for a value out of its range, which these are not; the run works the
  // same without them, only with less certainty about its memory.
  (void)mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  (void)mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  void* run = std::malloc(kRunMemory);
  if (run == nullptr) FailEarly(Message::kTooManyFiles, Operation::kRun, ENOMEM);
  std::free(run);
  g_report_memory = std::malloc(kReportMemory);
  if (g_report_memory == nullptr) FailEarly(Message::kTooManyFiles, Operation::kRun, ENOMEM);
}

// Writes the whole of `text` to standard error; the last resort when the console is gone.
bool WriteAllTo(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void WriteStderr(std::string_view text) {
  // Nowhere left to tell when this fails: the exit status still says it.
  (void)WriteAllTo(STDERR_FILENO, text);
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

int SignalWakeFd() {
  return g_wake[0];
}

void DrainSignalWake() {
  if (g_wake[0] >= 0) DrainWakePipe(g_wake[0]);
}

void DrainWakePipe(int fd) {
  char buffer[64];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: empty. The pipe is the program's own, so nothing else can go wrong with it.
    return;
  }
}

bool StartThreadLeavingSignalsToMain(const std::function<bool()>& start) {
  sigset_t blocked, previous;
  if (sigfillset(&blocked) != 0) return false;
  for (int sig : kCrashSignals) {
    if (sigdelset(&blocked, sig) != 0) return false;
  }
  if (pthread_sigmask(SIG_BLOCK, &blocked, &previous) != 0) return false;
  const bool started = start();
  // Restoring the mask fails only for an invalid argument, which this is not.
  if (pthread_sigmask(SIG_SETMASK, &previous, nullptr) != 0) std::abort();
  return started;
}

void PrepareProcess() {
  OpenStandardDescriptors();
  ReserveMemory();
}

void InstallSignalHandlers() {
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without the pipe a wait would miss signals; no run without it.
    const int err = errno;
    FailEarly(MessageFor(Operation::kConsole, err), Operation::kConsole, err);
  }
  if (sigemptyset(&g_terminating) != 0) std::abort();
  for (int sig : TerminatingSignals()) {
    if (sigaddset(&g_terminating, sig) != 0) std::abort();  // no such signal: a fault of ours
    if (!Ignored(sig)) Install(sig, OnTerminatingSignal);
  }
  stack_t stack{};
  stack.ss_sp = g_crash_stack;
  stack.ss_size = sizeof g_crash_stack;
  // Without its own stack the crash handler still runs for every fault but a stack overflow,
  // which then ends the process by SIGSEGV all the same.
  const int crash_flags =
      SA_RESETHAND | SA_NODEFER | (sigaltstack(&stack, nullptr) == 0 ? SA_ONSTACK : 0);
  for (int sig : kCrashSignals) {
    if (!Ignored(sig)) Install(sig, OnCrash, crash_flags);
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
  CloseFilesByHook();
  RestoreConsoleByHook();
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

void ServeSignals() {
  HandlePendingSignal();
  if (!TakeStop()) return;
  if (const ConsoleHooks& console = InstalledConsoleHooks(); console.suspend != nullptr) {
    console.suspend();
  } else {
    StopProcess();
  }
}

bool TakeResize() {
  if (g_resized == 0) return false;
  g_resized = 0;
  return true;
}

[[noreturn]] void ExitProcess(int status) {
  if (const ConsoleHooks& console = InstalledConsoleHooks(); status == 0 && console.flush) {
    console.flush();
  }
  const bool restored = RestoreConsoleForExit();
  // From here on a terminating signal waits; one that came while the console was given back
  // (a write it interrupted gave up) ends the process by that signal.
  // Fails only for an invalid argument, which this is not.
  if (sigprocmask(SIG_BLOCK, &g_terminating, nullptr) != 0) std::abort();
  if (const int sig = g_signal; sig != 0) {
    CloseFilesByHook();
    RaiseDefault(sig);
    _exit(128 + sig);
  }
  if (!restored && status == 0) {
    WriteStderr("zeb: the terminal's settings could not be restored\n");
    status = 255;
  }
  std::exit(status);
}

bool RestoreConsoleForExit() {
  g_exiting = true;
  return RestoreConsoleByHook();
}

void WriteReportToStandardError(std::string_view line) {
  WriteStderr("\n");
  WriteStderr(line);
  WriteStderr("\n");
}

void ReleaseReportMemory() {
  std::free(g_report_memory);
  g_report_memory = nullptr;
}

int OutOfMemoryError() {
  return ENOMEM;
}

}  // namespace zeb::platform
