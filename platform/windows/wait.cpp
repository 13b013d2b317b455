// The program's one wait on Windows: the wake event (a Wake(), a control event) and the
// console's keyboard, with WaitForMultipleObjects. The only reader of the wake event.
#include <algorithm>
#include <string>
#include <utility>

#include "platform/system.h"
#include "platform/windows/internal.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform {

namespace {

using windows::Console;
using windows::KeySource;
using windows::LastError;

// How often a wait looks into a pipe that gives the keys: a pipe cannot be waited on.
constexpr DWORD kPipeLookMs = 50;

}  // namespace

namespace sys {

Wait Await(Handle room) {
  // Every write on Windows waits inside the call: no output is ever waited on here.
  if (room != kNoHandle) return {Woken::kRoom, 0};
  const Console& c = windows::TheConsole();
  // A file always has its next byte or its end ready.
  if (c.keys == KeySource::kFile) return {Woken::kKey, 0};
  HANDLE handles[2] = {windows::WakeEvent(), c.in};
  const DWORD count = c.keys == KeySource::kConsole ? 2 : 1;
  const DWORD timeout = c.keys == KeySource::kPipe ? kPipeLookMs : INFINITE;
  switch (WaitForMultipleObjects(count, handles, FALSE, timeout)) {
    case WAIT_OBJECT_0:
      return {Woken::kOther, 0};
    case WAIT_OBJECT_0 + 1:
      return {Woken::kKey, 0};
    case WAIT_TIMEOUT:
      return {Woken::kKey, 0};  // time to look into the pipe
    case WAIT_FAILED:
      return {Woken::kOther, LastError()};
    default:
      return {Woken::kOther, 0};
  }
}

void Wake() {
  // The program's own event: nothing can go wrong with it.
  if (const HANDLE wake = windows::WakeEvent(); wake != nullptr) (void)SetEvent(wake);
}

}  // namespace sys

}  // namespace zeb::platform
