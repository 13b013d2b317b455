// The process on POSIX: standard descriptors made safe, the report's memory set aside, signal
// handlers that only record and wake the wait, the end by a signal's own default action, and
// the exit.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "platform/error_map.h"
#include "platform/posix/internal.h"
#include "platform/system.h"

namespace zeb::platform {

namespace {

// Handlers only record what arrived; the run notices at its next wait or interrupted call and
// leaves through the normal path, so nothing allocates or writes inside a handler but the one
// byte that wakes the wait.
// Atomics, not volatile sig_atomic_t: other threads read them; lock-free, so a handler may set
// them.
std::atomic<int> g_signal{0};
std::atomic<bool> g_stop{false};
std::atomic<bool> g_continued{false};
std::atomic<bool> g_resized{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void OnTerminatingSignal(int sig) {
  int none = 0;
  g_signal.compare_exchange_strong(none, sig);
  posix::WakeFromHandler();
}

extern "C" void OnStop(int) {
  g_stop = true;
  posix::WakeFromHandler();
}

extern "C" void OnContinue(int) {
  g_continued = true;
  posix::WakeFromHandler();
}

extern "C" void OnResize(int) {
  g_resized = true;
  posix::WakeFromHandler();
}

// The signals whose default action ends the process and that the run notices and ends by the
// normal path: for zeb all of them (the output closed on a whole converted byte, the console
// given back), for zeb-batch the three that ask a batch to stop.
constexpr int kBatchSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kTerminatingSignals[] = {
    SIGINT,    SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,
    SIGALRM,   SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The signals that end the run, the real-time ones included; blocked for the last steps of the
// exit.
sigset_t g_terminating;

// Memory the report may need when the run's memory ran out; given back just before it.
void* g_report_memory = nullptr;
constexpr std::size_t kReportMemory = std::size_t{64} * 1024;

bool WriteAllTo(int fd, std::string_view text) {
  const sys::Transfer t = sys::WriteAll(fd, text.data(), text.size());
  return t.status == sys::Status::kDone;
}

// Standard error that does not take a line at once (a full pipe that does not block) has as long
// as the screen has after a key, from the first wait, for all that the run still writes there.
posix::RoomLimit g_error_room{posix::kRoomAfterKey, std::nullopt};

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
    const auto to_error = [](std::string_view part) {
      return sys::WriteStandardError(part).status == sys::Status::kDone;
    };
    (void)(to_error("zeb: ") && to_error(text) && to_error("\n"));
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
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0) {
    raise(sig);
  }
}

}  // namespace

namespace posix {

void Install(int sig, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  if (sigemptyset(&action.sa_mask) != 0) std::abort();  // cannot fail for a valid set
  action.sa_flags = flags;
  // sigaction fails only for a signal number that does not exist: a fault of this program.
  if (sigaction(sig, &action, nullptr) != 0) std::abort();
}

void InstallUnlessIgnored(int sig, void (*handler)(int), int flags) {
  struct sigaction action {
  }, old{};
  action.sa_handler = handler;
  if (sigemptyset(&action.sa_mask) != 0) std::abort();  // cannot fail for a valid set
  action.sa_flags = flags;
  if (sigaction(sig, &action, &old) != 0) {
    // A signal that a tool running the program keeps for itself, and shows as ignored
    // (valgrind's highest real-time one); any other failure is a fault of this program.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_IGN) std::abort();
    return;
  }
  if (old.sa_handler == SIG_IGN && sigaction(sig, &old, nullptr) != 0) std::abort();
}

bool TakeResized() {
  return g_resized.exchange(false);
}

void NoteResized() {
  g_resized = true;
}

bool TakeStopRequest() {
  return g_stop.exchange(false);
}

bool TakeContinued() {
  return g_continued.exchange(false);
}

bool ContinuePending() {
  return g_continued.load();
}

void StopProcess() {
  // Stopped by the signal's own default action; execution goes on here after SIGCONT.
  RaiseDefault(SIGTSTP);
  Install(SIGTSTP, OnStop);
}

}  // namespace posix

namespace sys {

void PrepareProcess() {
  OpenStandardDescriptors();
  g_report_memory = std::malloc(kReportMemory);
  if (g_report_memory == nullptr) FailEarly(Message::kTooManyFiles, Operation::kRun, ENOMEM);
}

void InstallSignalHandlers(Signals signals) {
  if (const int err = posix::MakeWakePipe(); err != 0) {
    // Without the pipe a wait would miss signals; no run without it.
    FailEarly(MessageFor(Operation::kConsole, err), Operation::kConsole, err);
  }
  if (sigemptyset(&g_terminating) != 0) std::abort();
  // Every signal waits while the handlers go in (see InstallUnlessIgnored); fails only for an
  // invalid argument, which this is not.
  sigset_t all, before;
  if (sigfillset(&all) != 0 || pthread_sigmask(SIG_BLOCK, &all, &before) != 0) std::abort();
  const auto terminating = [](int sig) {
    if (sigaddset(&g_terminating, sig) != 0) std::abort();  // no such signal: a fault of ours
    posix::InstallUnlessIgnored(sig, OnTerminatingSignal);
  };
  if (signals == Signals::kBatch) {
    for (int sig : kBatchSignals) terminating(sig);
  } else {
    for (int sig : kTerminatingSignals) terminating(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) terminating(sig);
    posix::InstallCrashHandler();
    posix::InstallUnlessIgnored(SIGTSTP, OnStop);
    // The process still continues as always; the handler only tells the run so.
    posix::Install(SIGCONT, OnContinue);
    posix::Install(SIGWINCH, OnResize);
  }
  // A reader that leaves fails the write that meets it (EPIPE), which decides what that means
  // (zeb: whose reader it was; zeb-batch: a failure, not an end with new files left behind).
  posix::Install(SIGPIPE, SIG_IGN);
  // Past a file size limit (ulimit -f) a write then fails with EFBIG ("Disk full", a failure of
  // that file), rather than the signal ending the run with the terminal in raw mode.
  posix::Install(SIGXFSZ, SIG_IGN);
  if (pthread_sigmask(SIG_SETMASK, &before, nullptr) != 0) std::abort();
}

int PendingSignal() {
  return g_signal.load();
}

[[noreturn]] void EndBySignal(int sig) {
  RaiseDefault(sig);
  _exit(128 + sig);  // only when the signal could not end the process itself
}

[[noreturn]] void Exit(int status) {
  // Fails only for an invalid argument, which this is not.
  if (pthread_sigmask(SIG_BLOCK, &g_terminating, nullptr) != 0) std::abort();
  if (const int sig = g_signal.load(); sig != 0) EndBySignal(sig);
  std::exit(status);
}

void LeaveSignalsToMainThread() {
  sigset_t blocked;
  if (sigfillset(&blocked) != 0) std::abort();
  for (int sig : posix::kCrashSignals) {
    if (sigdelset(&blocked, sig) != 0) std::abort();
  }
  // Fails only for an invalid argument, which this is not.
  if (pthread_sigmask(SIG_BLOCK, &blocked, nullptr) != 0) std::abort();
}

void ReleaseReportMemory() {
  std::free(g_report_memory);
  g_report_memory = nullptr;
}

Transfer WriteStandardError(std::string_view text) {
  return posix::WriteWhole(STDERR_FILENO, text, g_error_room);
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

}  // namespace sys

}  // namespace zeb::platform
