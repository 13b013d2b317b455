// The process on Windows: a console control handler that only records (Ctrl-C, Ctrl-Break,
// closing the window, logoff, shutdown), the end of a run it asked for, the error report and
// the exit. Windows has no stop and no resize signal: those members of program.h answer "none".
#include "platform/program.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "platform/error_map.h"
#include "platform/windows/win.h"

namespace zeb::platform {

namespace {

// What the control handler received; 0 for none. The handler runs in a thread of its own,
// which Windows starts for it.
std::atomic<DWORD> g_control{0};
std::atomic<bool> g_has_control{false};
HANDLE g_main_thread = nullptr;
bool g_failing = false;
bool g_exiting = false;
ConsoleHooks g_console;
bool (*g_close_files)() = nullptr;

// The exit status Windows gives a program ended by Ctrl-C.
constexpr int kControlCExit = static_cast<int>(0xC000013AL);

bool CloseFiles() {
  return g_close_files == nullptr || g_close_files();
}

bool RestoreConsole() {
  return g_console.restore == nullptr || g_console.restore();
}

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

}  // namespace

void SetConsoleHooks(const ConsoleHooks& hooks) {
  g_console = hooks;
}

const ConsoleHooks& InstalledConsoleHooks() {
  return g_console;
}

// No descriptor: a wait on Windows checks SignalArrived() itself.
int SignalWakeFd() {
  return -1;
}

void DrainSignalWake() {}

void SetCloseFilesHook(bool (*close_files)()) {
  g_close_files = close_files;
}

void InstallSignalHandlers() {
  // No "insert a disk" or "drive not ready" boxes: such a drive fails the call, which reports.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  if (g_main_thread == nullptr &&
      !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_main_thread,
                       0, FALSE, DUPLICATE_SAME_ACCESS)) {
    Fail(Message::kTooManyFiles, Operation::kConsole, 0, static_cast<int>(GetLastError()));
  }
  if (!SetConsoleCtrlHandler(OnControl, TRUE)) {
    Fail(Message::kIllegalFunctionCall, Operation::kConsole, 0, static_cast<int>(GetLastError()));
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
  CloseFiles();
  RestoreConsole();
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
  if (status == 0 && g_console.flush != nullptr) g_console.flush();
  g_exiting = true;
  if (!RestoreConsole() && status == 0) {
    WriteStderr("zeb: the console's settings could not be restored\r\n");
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
    WriteStderr("\r\n" + line + "\r\n");
  }
  // The run has failed already; a close that fails as well changes nothing in what is said.
  CloseFiles();
  if (g_console.await_key != nullptr) g_console.await_key();
  ExitProcess(255);
}

[[noreturn]] void FailForException(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    Fail(Message::kTooManyFiles, Operation::kRun, 0, ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    Fail(Message::kIllegalFunctionCall, Operation::kRun, 0, 0);
  }
}

[[noreturn]] void FailWithError(Operation operation, int file, int err) {
  Fail(MessageFor(operation, err), operation, file, err);
}

}  // namespace zeb::platform
