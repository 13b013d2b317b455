// The display's writer on Windows: a thread of its own carries out the screen's changes and
// writes the texts of a redirected standard output. Console calls and pipe writes wait inside
// the call (a QuickEdit selection pauses every console write; a pipe no one reads takes nothing),
// and the conversion must not wait with them. What is handed to the writer while it is busy goes
// out with its next turn; once one turn has taken longer than a console call or a write ever
// takes when there is room, the writer counts as waiting for room (DisplayHeld()), and the
// converter keeps only its newest display until it is done. A send that is to wait waits for the
// writer through the one wait, which the writer wakes each time it is done.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system.h"
#include "platform/windows/internal.h"
#include "platform/windows/win.h"

namespace zeb::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A turn of the writer that lasts longer than this is waiting for room: a selection in the
// console window, a pipe no one reads.
constexpr std::chrono::milliseconds kWaitingForRoom{100};
// How long the writer may still take once a key or a control event ended a wait for it: a
// console that takes nothing then shows no more, and the run ends.
constexpr std::chrono::seconds kRoomAfterKey{2};

struct Writer {
  std::mutex mutex;
  std::condition_variable handed;
  std::condition_variable done;  // a turn ended
  ScreenOps ops;                 // handed over and not yet taken
  std::string text;              // the same for standard output
  bool busy = false;             // showing what it took
  Clock::time_point began;       // of the turn it is in
  bool started = false;
  bool no_thread = false;  // none could be had: every send is carried out where it is made
};

// Never destroyed: the writer may still be inside a console call while the process ends.
Writer& TheWriter() {
  static Writer* const writer = new Writer;
  return *writer;
}

void WriterLoop(Writer& w) {
  ScreenOps ops;
  std::string text;
  for (;;) {
    {
      std::unique_lock lock(w.mutex);
      w.handed.wait(lock, [&w] { return !w.ops.empty() || !w.text.empty(); });
      ops.swap(w.ops);
      text.swap(w.text);
      w.busy = true;
      w.began = Clock::now();
    }
    if (!ops.empty()) windows::ShowNow(ops);
    // A control event that cut the write short ends the run on the main thread.
    if (!text.empty()) (void)windows::WriteTextNow(text);
    ops.clear();
    text.clear();
    {
      std::lock_guard lock(w.mutex);
      w.busy = false;
    }
    w.done.notify_all();
    sys::Wake();
  }
}

// Starts the writer once; false when no thread can be had.
bool WriterRuns(Writer& w) {
  if (w.started) return true;
  if (w.no_thread) return false;
  try {
    std::thread([&w] {
      sys::LeaveSignalsToMainThread();
      WriterLoop(w);
    }).detach();
    w.started = true;
  } catch (const std::system_error&) {
    w.no_thread = true;
  } catch (const std::bad_alloc&) {
    w.no_thread = true;
  }
  return w.started;
}

// Hands `ops` and `text` to the writer, or carries them out here when there is none; then waits
// for it when `send` says so. 0, or the error number of the wait.
int Hand(const ScreenOps* ops, std::string_view text, sys::Send send) {
  Writer& w = TheWriter();
  if (!WriterRuns(w)) {
    if (ops != nullptr) windows::ShowNow(*ops);
    return text.empty() ? 0 : windows::WriteTextNow(text);
  }
  {
    std::lock_guard lock(w.mutex);
    if (ops != nullptr) w.ops.insert(w.ops.end(), ops->begin(), ops->end());
    w.text += text;
  }
  w.handed.notify_one();
  return send == sys::Send::kWait ? windows::AwaitDisplay() : 0;
}

// Gives the writer kRoomAfterKey to show what it has, without the one wait: a key or a control
// event has ended that already.
void LetWriterFinish() {
  Writer& w = TheWriter();
  std::unique_lock lock(w.mutex);
  (void)w.done.wait_for(lock, kRoomAfterKey,
                        [&w] { return !w.busy && w.ops.empty() && w.text.empty(); });
}

}  // namespace

namespace windows {

bool DisplayBusy() {
  Writer& w = TheWriter();
  std::lock_guard lock(w.mutex);
  return w.busy || !w.ops.empty() || !w.text.empty();
}

int AwaitDisplay() {
  while (DisplayBusy()) {
    // A control event, whose wake-up an earlier wait may have taken: the cursor shown again,
    // say, and the caller serves the event.
    if (sys::PendingSignal() != 0) {
      LetWriterFinish();
      return 0;
    }
    const sys::Wait waited = sys::Await(sys::kNoHandle);
    if (waited.error != 0) return waited.error;
    if (waited.woken != sys::Woken::kKey) continue;
    // A key ends the wait; other input (a resize, the focus) is taken and the wait goes on.
    const sys::Key key = sys::TakeKey();
    if (key.error != 0) return key.error;
    if (!key.key.empty()) {
      LetWriterFinish();
      return 0;
    }
  }
  return 0;
}

}  // namespace windows

namespace sys {

int Show(const ScreenOps& ops, Send send) {
  const windows::Console& c = windows::TheConsole();
  if (c.screen == nullptr || c.console_failed) return 0;
  return Hand(&ops, {}, send);
}

int WriteStream(std::string_view text, Send send) {
  const windows::Console& c = windows::TheConsole();
  if (c.out_missing || !TextWorks()) return 0;
  return Hand(nullptr, text, send);
}

bool DisplayHeld() {
  Writer& w = TheWriter();
  std::lock_guard lock(w.mutex);
  return w.busy && Clock::now() - w.began >= kWaitingForRoom;
}

}  // namespace sys

}  // namespace zeb::platform
