// The process on Windows: a console control handler that only records (Ctrl-C, Ctrl-Break,
// closing the window, logoff, shutdown), the end of a run it asked for, the error report and
// the exit. Windows has no stop and no resize signal: those members of program.h answer "none".
#include "platform/program.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/hooks.h"
#include "platform/windows/win.h"

namespace zeb::platform {

namespace {

// What the control handler received; 0 for none. The handler runs in a thread of its own,
// which Windows starts for it.
std::atomic<DWORD> g_control{0};
std::atomic<bool> g_has_control{false};
HANDLE g_main_thread = nullptr;
bool g_exiting = false;

// The exit status Windows gives a program ended by Ctrl-C.
constexpr int kControlCExit = static_cast<int>(0xC000013AL);

// Records the event and wakes the main thread from a blocked read or write, which then fails
// with ERROR_OPERATION_ABORTED and ends the run. For Ctrl-C and Ctrl-Break the handler returns;
// for a closing window, logoff and shutdown Windows ends the process when it returns, so it
// waits for the main thread to end the process first.
BOOL WINAPI OnControl(DWORD event) {
  DWORD none = 0;
  if (g_control.compare_exchange_strong(none, event)) g_has_control = true;
  if (g_main_thread != nullptr) CancelSynchronousIo(g_main_thread);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  Sleep(INFINITE);
  return TRUE;
}

// Writes the whole of `text` to standard error; the last resort when the console is gone.
void WriteStderr(std::string_view text) {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;  // nowhere left to tell: the exit status still says it
    }
    text.remove_prefix(written);
  }
}

// A failure while the process is set up, before the console is: the report goes to standard
// error.
[[noreturn]] void FailEarly(Message message, Operation operation, int err) {
  WriteReportToStandardError(ReportLine(message, operation, 0, err));
  std::exit(255);
}

}  // namespace

// No descriptor: a wait on Windows checks SignalArrived() itself.
int SignalWakeFd() {
  return -1;
}

void DrainSignalWake() {}

void DrainWakePipe(int) {}

// No signals to leave to the main thread: Windows delivers a console's Ctrl-C on a thread of
// its own.
bool StartThreadLeavingSignalsToMain(const std::function<bool()>& start) {
  return start();
}

void InstallSignalHandlers() {
  // No "insert a disk" or "drive not ready" boxes: such a drive fails the call, which reports.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  if (g_main_thread == nullptr &&
      !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_main_thread,
                       0, FALSE, DUPLICATE_SAME_ACCESS)) {
    FailEarly(Message::kTooManyFiles, Operation::kConsole, static_cast<int>(GetLastError()));
  }
  if (!SetConsoleCtrlHandler(OnControl, TRUE)) {
    FailEarly(Message::kIllegalFunctionCall, Operation::kConsole, static_cast<int>(GetLastError()));
  }
}

bool SignalArrived() {
  return g_has_control;
}

bool Exiting() {
  return g_exiting;
}

void HandlePendingSignal() {
  if (!g_has_control || g_exiting) return;
  g_exiting = true;
  // Whatever was written so far stays: the output ends on a whole converted byte.
  CloseFilesByHook();
  RestoreConsoleByHook();
  ::ExitProcess(static_cast<UINT>(kControlCExit));
}

bool TakeStop() {
  return false;
}

// Windows has no job-control stop: serving the signals is ending the run by a control event.
void ServeSignals() {
  HandlePendingSignal();
}

// Standard handles are no small numbers that a file opened later could take, so a missing one
// needs nothing here; the console layer treats it as no console. Memory is taken as it comes:
// an allocation that fails reaches FailForException().
void PrepareProcess() {}

void StopProcess() {}

bool TakeResize() {
  return false;
}

[[noreturn]] void ExitProcess(int status) {
  if (const ConsoleHooks& console = InstalledConsoleHooks(); status == 0 && console.flush) {
    console.flush();
  }
  if (!RestoreConsoleForExit() && status == 0) {
    WriteStderr("zeb: the console's settings could not be restored\r\n");
    status = 255;
  }
  std::exit(status);
}

bool RestoreConsoleForExit() {
  g_exiting = true;
  return RestoreConsoleByHook();
}

void WriteReportToStandardError(std::string_view line) {
  WriteStderr("\r\n");
  WriteStderr(line);
  WriteStderr("\r\n");
}

// Nothing is set aside on Windows: an allocation that fails reaches FailForException() with
// what the heap still has.
void ReleaseReportMemory() {}

int OutOfMemoryError() {
  return ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace zeb::platform
