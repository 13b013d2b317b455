// The process on Windows: a console control handler that records the event (Ctrl-C where it is
// no key, Ctrl-Break, closing the window, logoff, shutdown), wakes the one wait and cuts a
// blocking call of the main thread short; the wake event; standard error; the exit. Windows has
// no stop and no signal mask: those primitives answer "none".
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "platform/error_map.h"
#include "platform/system.h"
#include "platform/windows/internal.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform {

namespace {

// The control event that is to end the run, plus one (CTRL_C_EVENT is 0); 0 for none. The
// handler runs on a thread that Windows starts for it.
std::atomic<int> g_signal{0};

HANDLE g_wake = nullptr;        // auto-reset: one Wake() wakes one wait, now or later
HANDLE g_call_ended = nullptr;  // set as each cancellable call ends
// zeb ends at the event, and starts no call after it; zeb-batch still removes its new files and
// writes its counts, so only the calls under way are cut short. Set before any thread.
bool g_no_call_after_event = true;

// The threads that may be in a cancellable call: the main thread and the lanes. Each thread
// takes a slot of its own at its first call and keeps it; a thread past the last slot makes
// its calls uncancelled, as every thread did before.
struct CallSlot {
  std::atomic<HANDLE> thread{nullptr};  // for CancelSynchronousIo
  std::atomic<HANDLE> io{nullptr};      // for CancelIoEx, while a call lives
  std::atomic<bool> in_call{false};
};
constexpr int kCallSlots = 8;
CallSlot g_calls[kCallSlots];
std::atomic<int> g_slots_taken{0};

// The calling thread's slot, or -1.
int ThisThreadsSlot() {
  thread_local const int slot = [] {
    const int taken = g_slots_taken.fetch_add(1);
    if (taken >= kCallSlots) return -1;
    HANDLE thread = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
      return -1;  // its calls are then made as they always were, to their end
    }
    g_calls[taken].thread.store(thread);
    return taken;
  }();
  return slot;
}

bool AnyCallLives() {
  for (const CallSlot& slot : g_calls) {
    if (slot.in_call.load()) return true;
  }
  return false;
}

// The status Windows gives a program ended by Ctrl-C (STATUS_CONTROL_C_EXIT).
constexpr UINT kControlCExit = 0xC000013AU;

// Memory the report may need when the run's memory ran out; given back just before it.
void* g_report_memory = nullptr;
constexpr std::size_t kReportMemory = std::size_t{64} * 1024;

// Records the event, wakes the wait and cancels every thread's blocking call until it has
// ended: a cancel that comes just before the call starts finds nothing (ERROR_NOT_FOUND), so it
// is made again until the call returns. For Ctrl-C and Ctrl-Break the handler then returns; for
// a closing window, logoff and shutdown Windows ends the process when it returns, so it waits
// for the main thread to end the process first, as long as Windows allows.
BOOL WINAPI OnControl(DWORD event) {
  int none = 0;
  g_signal.compare_exchange_strong(none, static_cast<int>(event) + 1);
  // Nothing to do when these fail: the handles are the program's own and stay open.
  (void)SetEvent(g_wake);
  while (AnyCallLives()) {
    for (CallSlot& slot : g_calls) {
      if (!slot.in_call.load()) continue;
      (void)CancelSynchronousIo(slot.thread.load());
      if (const HANDLE io = slot.io.load(); io != nullptr) (void)CancelIoEx(io, nullptr);
    }
    (void)WaitForSingleObject(g_call_ended, 10);
  }
  Sleep(windows::ControlWaitLimit(event));
  return TRUE;
}

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

bool WriteAllTo(HANDLE h, std::string_view text) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return sys::WriteAll(windows::FromHandle(h), text.data(), text.size()).status ==
         sys::Status::kDone;
}

// A failure before the console is set up: the report goes to standard output on a line of its
// own, and to standard error too, after "zeb: ", when that is another file (or standard output
// cannot take it). No key is awaited: there is no console to wait with.
[[noreturn]] void FailEarly(Message message, Operation operation, int err) {
  char line[128];
  const std::string_view text(line, ReportLineInto(line, sizeof line, message, operation, 0, err));
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const bool shown = WriteAllTo(out, "\r\n") && WriteAllTo(out, text) && WriteAllTo(out, "\r\n");
  if (!shown || sys::StandardErrorShowsReports()) {
    const HANDLE err_handle = GetStdHandle(STD_ERROR_HANDLE);
    (void)(WriteAllTo(err_handle, "zeb: ") && WriteAllTo(err_handle, text) &&
           WriteAllTo(err_handle, "\r\n"));
  }
  ExitProcess(255);
}

// True when the two handles are known to be one file or pipe: the same handle, the same object
// (CompareObjectHandles, Windows 10 and later), or the same file of a volume.
bool SameFile(HANDLE a, HANDLE b) {
  if (a == b) return true;
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  static const auto compare = [] {
    const HMODULE base = GetModuleHandleW(L"kernelbase.dll");
    // A cast between function pointer types: GetProcAddress gives the one kind it has.
    return base == nullptr ? nullptr
                           : reinterpret_cast<Compare>(reinterpret_cast<void (*)()>(
                                 GetProcAddress(base, "CompareObjectHandles")));
  }();
  if (compare != nullptr && compare(a, b)) return true;
  Identity x, y;
  return windows::IdentityOf(a, x) == 0 && windows::IdentityOf(b, y) == 0 &&
         windows::IsSameFile(x, y);
}

}  // namespace

namespace windows {

int SameErrorForMemory(DWORD error) {
  return static_cast<int>(error == ERROR_OUTOFMEMORY ? ERROR_NOT_ENOUGH_MEMORY : error);
}

int LastError() {
  return SameErrorForMemory(GetLastError());
}

CancellableCall::CancellableCall(HANDLE io) : slot_(g_wake == nullptr ? -1 : ThisThreadsSlot()) {
  if (slot_ < 0) return;
  g_calls[slot_].io.store(io);
  g_calls[slot_].in_call.store(true);
}

CancellableCall::~CancellableCall() {
  if (slot_ < 0) return;
  g_calls[slot_].in_call.store(false);
  g_calls[slot_].io.store(nullptr);
  // The program's own event: nothing can go wrong with it.
  (void)SetEvent(g_call_ended);
}

bool CancellableCall::Interrupted() const {
  // Seen after the mark is set: a handler that records the event after this look sees the mark
  // and cancels the call.
  return slot_ >= 0 && g_no_call_after_event && g_signal.load() != 0;
}

DWORD ControlWaitLimit(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return 0;
    case CTRL_CLOSE_EVENT:
      return 4500;
    default:
      return 19000;  // a logoff, a shutdown
  }
}

HANDLE WakeEvent() {
  return g_wake;
}

}  // namespace windows

namespace sys {

void PrepareProcess() {
  // No "insert a disk" or "drive not ready" boxes: such a drive fails the call, which reports.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  g_report_memory = std::malloc(kReportMemory);
  if (g_report_memory == nullptr) {
    FailEarly(Message::kTooManyFiles, Operation::kRun, ERROR_NOT_ENOUGH_MEMORY);
  }
}

void InstallSignalHandlers(Signals signals) {
  g_call_ended = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  g_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_wake == nullptr || g_call_ended == nullptr || ThisThreadsSlot() < 0) {
    const int err = windows::LastError();
    FailEarly(MessageFor(Operation::kConsole, err), Operation::kConsole, err);
  }
  g_no_call_after_event = signals == Signals::kConsole;
  if (signals == Signals::kConsole) windows::InstallCrashRestore();
  if (!SetConsoleCtrlHandler(OnControl, TRUE)) {
    const int err = windows::LastError();
    FailEarly(MessageFor(Operation::kConsole, err), Operation::kConsole, err);
  }
}

int PendingSignal() {
  return g_signal.load();
}

// Windows has no stop and continue of a process from outside.
Resumed ServeStop() {
  return {};
}

[[noreturn]] void EndBySignal(int) {
  // Every control event ends the run as Ctrl-C ends a program by default.
  ExitProcess(kControlCExit);
}

// A control event from here on is recorded and changes nothing: a closing window waits in the
// handler until the process has ended.
[[noreturn]] void Exit(int status) {
  if (g_signal.load() != 0) EndBySignal(g_signal.load());
  std::exit(status);
}

// Control events come on a thread of their own, never on one of the program's: nothing to hold.
void LeaveSignalsToMainThread() {}

void ReleaseReportMemory() {
  std::free(g_report_memory);
  g_report_memory = nullptr;
}

Transfer WriteStandardError(std::string_view text) {
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {0, Status::kFailed, ERROR_INVALID_HANDLE};
  return WriteAll(windows::FromHandle(h), text.data(), text.size());
}

bool StandardErrorShowsReports() {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return false;
  // A process has one console: standard error there too is the same screen.
  if (IsConsole(out)) return !IsConsole(err);
  return !SameFile(out, err);
}

std::string_view StandardErrorLineEnd() {
  return "\r\n";
}

}  // namespace sys

}  // namespace zeb::platform
