// The fault handler: gives the terminal back its settings and cursor with async-signal-safe
// calls only, then lets the fault end the process by its own signal.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "platform/posix/ecma48.h"
#include "platform/posix/internal.h"

namespace zeb::platform {

namespace {

// The settings to give back, in two copies: a change writes the one the handler does not read,
// then switches the handler to it, so the handler never reads a copy half written.
termios g_saved[2]{};
std::atomic<int> g_current{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads it");

volatile std::sig_atomic_t g_raw = 0;         // raw mode is on: the settings are to be given back
volatile std::sig_atomic_t g_screen_fd = -1;  // the terminal of the screen's changes
volatile std::sig_atomic_t g_cursor_hidden = 0;   // the cursor is to be shown
volatile std::sig_atomic_t g_text_on_screen = 0;  // the texts are on it: the line is to end

// One tcsetattr and a write or two, only for what the run changed. TCSANOW: a terminal that takes
// no output must not hold the crash up. Nothing is left to do when either fails. The line is
// ended, so that the shell's word on the signal starts one of its own. SIGTTOU blocked: neither
// stops the process when the shell has taken the terminal in between.
void RestoreTerminalAtCrash() {
  sigset_t set;
  if (sigemptyset(&set) == 0 && sigaddset(&set, SIGTTOU) == 0) {
    (void)sigprocmask(SIG_BLOCK, &set, nullptr);  // nothing is left to do when it fails
  }
  if (g_raw != 0 && posix::InForeground()) {
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_saved[g_current.load()]);
  }
  const int fd = g_screen_fd;
  if (fd < 0) return;
  if (g_cursor_hidden != 0) {
    (void)!write(fd, kShowCursorSequence.data(), kShowCursorSequence.size());
  }
  if (g_text_on_screen != 0) (void)!write(fd, "\r\n", 2);
}

// A fault (or the same signal sent from outside): nothing of the program can be trusted to run
// on. Installed with SA_RESETHAND and SA_NODEFER, so the signal raised again meets its default
// action and ends the process.
extern "C" void OnCrash(int sig) {
  RestoreTerminalAtCrash();
  sigset_t set;
  // A fault in a thread that blocks signals still reaches its default action.
  if (sigemptyset(&set) == 0 && sigaddset(&set, sig) == 0) sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

// So that the handler runs even when the fault is a stack overflow.
alignas(16) char g_crash_stack[64 * 1024];

}  // namespace

namespace posix {

void CrashKnowsSettings(const termios& saved) {
  const int next = 1 - g_current.load();
  g_saved[next] = saved;
  g_current.store(next);
}

void CrashKnowsRaw(bool raw) {
  g_raw = raw ? 1 : 0;
}

void CrashKnowsScreen(int fd, bool text_on_screen) {
  g_screen_fd = fd;
  g_text_on_screen = text_on_screen ? 1 : 0;
}

void CrashKnowsCursorHidden(bool hidden) {
  g_cursor_hidden = hidden ? 1 : 0;
}

bool CursorHidden() {
  return g_cursor_hidden != 0;
}

void InstallCrashHandler() {
  stack_t stack{};
  stack.ss_sp = g_crash_stack;
  stack.ss_size = sizeof g_crash_stack;
  // Without its own stack the handler still runs for every fault but a stack overflow, which
  // then ends the process by SIGSEGV all the same.
  const int flags =
      SA_RESETHAND | SA_NODEFER | (sigaltstack(&stack, nullptr) == 0 ? SA_ONSTACK : 0);
  for (int sig : kCrashSignals) InstallUnlessIgnored(sig, OnCrash, flags);
}

}  // namespace posix

}  // namespace zeb::platform
