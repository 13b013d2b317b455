// The restore of the console at a fault on Windows: the keyboard's settings and the cursor
// given back, only what the run changed, before the process ends by the exception. The filter
// runs on the thread that faulted, with room kept on each thread's stack for a stack overflow.
#include <algorithm>
#include <string>
#include <utility>

#include "platform/system.h"
#include "platform/windows/internal.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform::windows {

namespace {

LONG WINAPI OnCrash(EXCEPTION_POINTERS*) {
  Console& c = TheConsole();
  // Nothing is left to do when these fail: the process is ending by a fault.
  if (c.raw) (void)SetConsoleMode(c.in, c.saved_in_mode);
  if (c.cursor_hidden) {
    CONSOLE_CURSOR_INFO info = c.cursor;
    info.bVisible = TRUE;
    (void)SetConsoleCursorInfo(c.screen, &info);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

// The stack kept for the filter once a thread's stack has overflowed: it writes to the console.
constexpr ULONG kCrashRoom = 64 * 1024;

// Without the room (too little address space) the filter still runs at every fault but a stack
// overflow, which then ends the process all the same.
void KeepCrashRoom() {
  ULONG room = kCrashRoom;
  (void)SetThreadStackGuarantee(&room);
}

}  // namespace

void InstallCrashRestore() {
  KeepCrashRoom();
  SetUnhandledExceptionFilter(OnCrash);
}

}  // namespace zeb::platform::windows

namespace zeb::platform::sys {

void* StartThread() {
  LeaveSignalsToMainThread();
  windows::KeepCrashRoom();
  return nullptr;
}

void EndThread(void*) {}

}  // namespace zeb::platform::sys
