// The fault handler: gives the terminal back its settings and cursor with async-signal-safe
// calls only, then lets the fault end the process by its own signal. It runs on the thread that
// faulted, the lanes' included, each on a stack of its own.
#include <signal.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "platform/posix/ecma48.h"
#include "platform/posix/internal.h"
#include "platform/system.h"

namespace zeb::platform {

namespace {

// The settings to give back, in two copies: a change writes the one the handler does not read,
// then switches the handler to it, so the handler never reads a copy half written.
termios g_saved[2]{};
std::atomic<int> g_current{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads it");

// Set by the main thread, read by the handler on whichever thread faulted: atomics, which a
// handler may read when they are lock-free (a volatile sig_atomic_t is safe on one thread only).
std::atomic<bool> g_raw{false};             // raw mode is on: the settings are to be given back
std::atomic<int> g_screen_fd{-1};           // the terminal of the screen's changes
std::atomic<bool> g_cursor_hidden{false};   // the cursor is to be shown
std::atomic<bool> g_text_on_screen{false};  // the texts are on it: the line is to end
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads them");

// One tcsetattr and a write or two, only for what the run changed. TCSANOW: a terminal that takes
// no output must not hold the crash up. Nothing is left to do when either fails. The line is
// ended, so that the shell's word on the signal starts one of its own. SIGTTOU blocked: neither
// stops the process when the shell has taken the terminal in between.
void RestoreTerminalAtCrash() {
  sigset_t set;
  if (sigemptyset(&set) == 0 && sigaddset(&set, SIGTTOU) == 0) {
    (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);  // nothing is left to do when it fails
  }
  if (g_raw.load() && posix::InForeground()) {
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_saved[g_current.load()]);
  }
  const int fd = g_screen_fd.load();
  if (fd < 0) return;
  if (g_cursor_hidden.load()) {
    (void)!write(fd, kShowCursorSequence.data(), kShowCursorSequence.size());
  }
  if (g_text_on_screen.load()) (void)!write(fd, "\r\n", 2);
}

// The thread that took the first fault; 0 until one did.
std::atomic<pid_t> g_faulted{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the handler changes it");

// Gives `sig` its default action and delivers it to this thread: the process ends by it. A
// fault in a thread that blocks signals still reaches it. Nothing is left to do when a call
// fails: the fault raised again ends the process all the same.
void EndByDefault(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  if (sigemptyset(&action.sa_mask) == 0) (void)sigaction(sig, &action, nullptr);
  sigset_t set;
  if (sigemptyset(&set) == 0 && sigaddset(&set, sig) == 0) {
    (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  raise(sig);
}

// A fault (or the same signal sent from outside): nothing of the program can be trusted to run
// on. The first thread to fault gives the terminal back and ends the process by the signal's
// default action; a fault on another thread meanwhile waits for that end (had it met the
// default action at once, the process would have ended before the terminal was given back),
// and one inside the restore itself ends the process at once. Installed with SA_NODEFER, so
// that a fault in the handler reaches it again.
extern "C" void OnCrash(int sig) {
  const pid_t self = gettid();
  pid_t first = 0;
  if (g_faulted.compare_exchange_strong(first, self)) {
    RestoreTerminalAtCrash();
  } else if (first != self) {
    for (;;) pause();
  }
  EndByDefault(sig);
}

// The handler's own stack on each thread, so that it runs even when the fault is a stack
// overflow: the main thread's here, every other thread's taken when it starts.
constexpr std::size_t kCrashStackSize = std::size_t{64} * 1024;
alignas(16) char g_crash_stack[kCrashStackSize];

}  // namespace

namespace posix {

void CrashKnowsSettings(const termios& saved) {
  const int next = 1 - g_current.load();
  g_saved[next] = saved;
  g_current.store(next);
}

void CrashKnowsRaw(bool raw) {
  g_raw.store(raw);
}

void CrashKnowsScreen(int fd, bool text_on_screen) {
  g_screen_fd.store(fd);
  g_text_on_screen.store(text_on_screen);
}

void CrashKnowsCursorHidden(bool hidden) {
  g_cursor_hidden.store(hidden);
}

bool CursorHidden() {
  return g_cursor_hidden.load();
}

void InstallCrashHandler() {
  stack_t stack{};
  stack.ss_sp = g_crash_stack;
  stack.ss_size = kCrashStackSize;
  // Without its own stack the handler still runs for every fault but a stack overflow, which
  // then ends the process by SIGSEGV all the same.
  const int flags = SA_NODEFER | (sigaltstack(&stack, nullptr) == 0 ? SA_ONSTACK : 0);
  for (int sig : kCrashSignals) InstallUnlessIgnored(sig, OnCrash, flags);
}

}  // namespace posix

namespace sys {

void* StartThread() {
  LeaveSignalsToMainThread();
  // The stack above a page no one may touch, so that the handler's own overflow faults too.
  // Without the memory the thread runs all the same: every fault on it but a stack overflow
  // still finds the handler.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* const memory = mmap(nullptr, page + kCrashStackSize, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + page;
  stack.ss_size = kCrashStackSize;
  if (mprotect(memory, page, PROT_NONE) != 0 || sigaltstack(&stack, nullptr) != 0) {
    // Fails only for an address that is not mapped, which this is.
    if (munmap(memory, page + kCrashStackSize) != 0) std::abort();
    return nullptr;
  }
  return memory;
}

void EndThread(void* started) {
  if (started == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  // Both fail only when the thread runs on that stack, or for memory not mapped: never here.
  if (sigaltstack(&off, nullptr) != 0) std::abort();
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (munmap(started, page + kCrashStackSize) != 0) std::abort();
}

}  // namespace sys

}  // namespace zeb::platform
