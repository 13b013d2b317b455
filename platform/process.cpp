// The end of the process and the serving of signals, the same on every system.
#include "platform/files.h"
#include "platform/services.h"
#include "platform/system.h"

namespace zeb::platform {

namespace {

bool g_exiting = false;

}  // namespace

void HandlePendingSignal() {
  const int sig = sys::PendingSignal();
  if (sig == 0 || g_exiting || EndsHeld()) return;
  g_exiting = true;
  // Whatever was written so far stays: the output ends on a whole converted byte.
  CloseFilesQuietly();
  RestoreConsole();
  // Ended by the same signal, so the parent sees what ended the run.
  sys::EndBySignal(sig);
}

void ServeSignals() {
  HandlePendingSignal();
  // Held (HoldEnds): its owner ends the run by the signal before any stop is served.
  if (EndsHeld() && sys::PendingSignal() != 0) return;
  ServeStopAndContinue();
  // A signal that came while the process was stopped (the shell's "kill %1" sends it with the
  // continue) ends the run before anything reads or writes a terminal that is the shell's now.
  HandlePendingSignal();
}

bool GoOnAfterSignal() {
  HandlePendingSignal();
  return sys::PendingSignal() == 0;
}

bool WriteToStandardError(std::string_view text) {
  for (;;) {
    const sys::Transfer t = sys::WriteStandardError(text);
    if (t.status == sys::Status::kDone) return true;
    if (t.status != sys::Status::kInterrupted || !GoOnAfterSignal()) return false;
    text.remove_prefix(t.bytes);
  }
}

[[noreturn]] void ExitProcess(int status) {
  if (status == 0) FlushScreen();
  g_exiting = true;
  const bool restored = RestoreConsole();
  // Closed already on every way here but a failure while reporting one.
  CloseFilesQuietly();
  if (!restored && status == 0 && sys::PendingSignal() == 0) {
    // Nowhere else to say it; the exit status says it too.
    (void)(WriteToStandardError("zeb: the console's settings could not be given back") &&
           WriteToStandardError(sys::StandardErrorLineEnd()));
    status = 255;
  }
  // A signal that came while the console was given back (a write it interrupted gave up) ends
  // the process by that signal.
  sys::Exit(status);
}

}  // namespace zeb::platform
