// The restore of the console at a fault on Windows: the keyboard's settings and the cursor
// given back, only what the run changed, before the process ends by the exception.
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

}  // namespace

void InstallCrashRestore() {
  SetUnhandledExceptionFilter(OnCrash);
}

}  // namespace zeb::platform::windows
