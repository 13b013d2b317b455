// The console services, the same on every system: the command tail, the screen model and its
// print position, the keyboard poll and the one wait of the program (for a key, a signal, room
// in an output or a wake-up), and the console's part of the report and of the end. Each system
// shows the model's changes and reads its keys its own way (platform/system.h).
#include "platform/console.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "platform/error_map.h"
#include "platform/failure.h"
#include "platform/screen_model.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/text_cells.h"

namespace zeb::platform {

namespace {

// What was printed is sent at the latest once this much waits, however long the run goes
// without a poll.
constexpr std::size_t kMostPendingText = 65536;
constexpr std::size_t kMostPendingOps = 1024;

struct Console {
  std::optional<ScreenModel> model;
  std::string tail_typed;
  std::string tail_upper;
  std::string pending_key;  // a key a wait took in, for the next PollKey()
  ScreenOps sending;        // the changes being sent; its room is used again
  bool restored = false;
  bool holding = false;        // a HoldEnds lives: nothing here ends the run
  std::optional<RunEnd> kept;  // the first console failure while holding
};

// Never destroyed: threads of the program may still run while the process ends.
Console& TheConsole() {
  static Console* const console = new Console;
  return *console;
}

ScreenModel& Model() {
  Console& c = TheConsole();
  if (!c.model) Fail(Message::kIllegalFunctionCall, Operation::kConsole, 0, 0);
  return *c.model;
}

// True while a HoldEnds lives and has an end to give back.
bool HeldEndKept() {
  const Console& c = TheConsole();
  return c.holding && (c.kept || sys::PendingSignal() != 0);
}

// A console that failed with `err`: kept while a HoldEnds lives (the first one counts), else the
// report.
void FailConsole(int err) {
  Console& c = TheConsole();
  if (!c.holding) FailWithError(Operation::kConsole, 0, err);
  if (!c.kept)
    c.kept = RunEnd{false, MessageFor(Operation::kConsole, err), Operation::kConsole, 0, err};
}

void CheckResize() {
  Console& c = TheConsole();
  if (const auto size = sys::TakeNewSize(); size && c.model)
    c.model->Resize(size->first, size->second);
}

// Sends the model's pending changes and text as `send` says. Returns 0, or the error number of
// the first that failed. Taken out of the model before they are sent: a signal served during a
// write sends only what is added after it, never the same changes twice.
int SendPending(sys::Send send = sys::Send::kWait) {
  Console& c = TheConsole();
  if (!c.model) return 0;
  // Once a signal that ends the run has come, nothing waits for room: what goes now goes.
  if (send == sys::Send::kWait && !GoOnAfterSignal()) send = sys::Send::kNow;
  int err = 0;
  ScreenOps& ops = c.model->screen_ops();
  if (!ops.empty()) {
    ScreenOps sending;
    sending.swap(c.sending);
    sending.clear();
    sending.swap(ops);
    err = sys::Show(sending, send);
    sending.clear();
    // Cut short by a signal that does not end the run: what is held back goes on.
    while (err == sys::InterruptedError() && GoOnAfterSignal()) err = sys::Show(sending, send);
    c.sending.swap(sending);
  }
  std::string& stream = c.model->stream_text();
  if (!stream.empty()) {
    const std::string text = std::move(stream);
    stream.clear();
    int stream_err = sys::WriteStream(text, send);
    while (stream_err == sys::InterruptedError() && GoOnAfterSignal())
      stream_err = sys::WriteStream({}, send);
    if (err == 0) err = stream_err;
  }
  return err;
}

// Sends what was printed as far as the screen takes it now; a console that cannot be written
// ends the run with the report (FailConsole()).
void SendWithoutWaiting() {
  if (const int err = SendPending(sys::Send::kNow); err != 0) FailConsole(err);
}

// A key that the keyboard has ready now, taken into pending_key; true when there is one.
bool TakeKeyIntoPending() {
  Console& c = TheConsole();
  if (!c.pending_key.empty()) return true;
  const sys::Key key = sys::TakeKey();
  if (key.error != 0) {
    FailConsole(key.error);
    return false;
  }
  c.pending_key = key.key;
  return !c.pending_key.empty();
}

}  // namespace

void StartProgram(int argc, char** argv) {
  // Before anything is opened: no file may take the number of a closed standard stream.
  sys::PrepareProcess();
  sys::InstallSignalHandlers(sys::Signals::kConsole);
  Console& c = TheConsole();
  sys::ConsoleStart start = sys::StartConsole(argc, argv);
  c.tail_typed = std::move(start.tail);
  c.tail_typed.erase(0, std::min(c.tail_typed.find_first_not_of(' '), c.tail_typed.size()));
  c.tail_upper = c.tail_typed;
  for (char& ch : c.tail_upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  c.model.emplace(start.screen);
  c.model->screen_ops().reserve(64);
  c.sending.reserve(64);
  if (start.error != 0) FailWithError(Operation::kConsole, 0, start.error);
  // A signal that came while the console was set up ends the run before any file is touched.
  HandlePendingSignal();
  // Hidden with the first output.
  c.model->SetCursorVisible(false);
}

std::string CommandTail() {
  return TheConsole().tail_upper;
}

std::string CommandTailAsTyped() {
  return TheConsole().tail_typed;
}

void ClearScreen() {
  CheckResize();
  Model().Clear();
}

void MoveCursor(int row, int column) {
  CheckResize();
  ScreenModel& model = Model();
  // Positions on the text screen the program is written for are legal even on a smaller
  // screen, and are then kept on its edge.
  const int rows = std::max(model.rows(), kTextScreenRows);
  const int columns = std::max(model.columns(), kTextScreenColumns);
  if (row < 1 || column < 1 || row > rows || column > columns) {
    Fail(Message::kIllegalFunctionCall, Operation::kMoveCursor, 0, 0);
  }
  model.Move(row, column);
}

void PrintText(std::string_view text, After after) {
  CheckResize();
  ScreenModel& model = Model();
  model.Print(text, after);
  if (model.stream_text().size() > kMostPendingText ||
      model.screen_ops().size() > kMostPendingOps) {
    SendWithoutWaiting();
  }
}

bool SendPrinted() {
  SendWithoutWaiting();
  return !sys::DisplayHeld();
}

bool DisplayHeldBack() {
  return sys::DisplayHeld();
}

std::string PollKey() {
  ServeSignals();
  if (HeldEndKept()) return {};
  CheckResize();
  SendWithoutWaiting();
  if (!TakeKeyIntoPending()) return {};
  return std::exchange(TheConsole().pending_key, {});
}

bool AwaitKeyOrWake() {
  const sys::Wait waited = AwaitEvent(sys::kNoHandle);
  if (waited.error != 0) {
    FailConsole(waited.error);
    return false;
  }
  return waited.woken == sys::Woken::kKey;
}

void EndRun(const RunEnd& end) {
  TheConsole().holding = false;
  if (!end.signal) Fail(end.message, end.operation, end.file, end.error);
  HandlePendingSignal();
  // A signal that ends the run arrived, so it is still there: this is never reached.
  Fail(Message::kIllegalFunctionCall, Operation::kRun, 0, 0);
}

HoldEnds::HoldEnds() {
  TheConsole().holding = true;
}

HoldEnds::~HoldEnds() {
  Console& c = TheConsole();
  c.holding = false;
  c.kept.reset();
}

bool HoldEnds::kept() const {
  return HeldEndKept();
}

std::optional<RunEnd> HoldEnds::Release() {
  Console& c = TheConsole();
  std::optional<RunEnd> end = std::exchange(c.kept, std::nullopt);
  if (!end && c.holding && sys::PendingSignal() != 0) end = RunEnd{true};
  c.holding = false;
  return end;
}

void WakeKeyWait() {
  sys::Wake();
}

void AlsoOnStandardError(std::string_view name, std::string_view line) {
  if (!sys::StandardErrorShowsReports()) return;
  std::string shown = ErrorLinePrefix(name);
  for (std::size_t i = 0; i < line.size();) i = NextCharacter(line, i, shown).next;
  shown += sys::StandardErrorLineEnd();
  // Standard output has the line already; nowhere else is left to tell when this fails.
  (void)WriteToStandardError(shown);
}

std::string DecimalSeparator() {
  return sys::DecimalSeparator();
}

// ---- For the other shared services --------------------------------------------------------

void FlushScreen() {
  if (const int err = SendPending(); err != 0) FailWithError(Operation::kConsole, 0, err);
}

sys::Wait AwaitEvent(sys::Handle room) {
  ServeSignals();
  if (HeldEndKept()) return {sys::Woken::kOther, 0};
  CheckResize();
  // Not waited for here: the wait watches for the screen's room too.
  SendWithoutWaiting();
  if (!TheConsole().pending_key.empty()) return {sys::Woken::kKey, 0};
  sys::Wait waited = sys::Await(room);
  if (waited.error != 0) return waited;
  ServeSignals();
  if (waited.woken == sys::Woken::kKey && !TakeKeyIntoPending()) waited.woken = sys::Woken::kOther;
  return waited;
}

bool EndsHeld() {
  return TheConsole().holding;
}

void DropPendingKey() {
  TheConsole().pending_key.clear();
}

bool PrintReportLine(std::string_view line) {
  Console& c = TheConsole();
  if (!c.model || !sys::TextWorks()) return false;
  // What was pending goes first, so the report is not lost with it when that fails.
  if (SendPending() != 0) return false;
  c.model->Print("", After::kNewLine);
  c.model->Print(line, After::kNewLine);
  return SendPending() == 0 && sys::TextWorks();
}

void AwaitKeyAfterReport() {
  Console& c = TheConsole();
  if (!c.model || !sys::KeysAtScreen() || !sys::TextWorks()) return;
  // Keys typed ahead are dropped before the prompt shows, so that a key pressed once it is
  // there always counts.
  c.pending_key.clear();
  sys::DropTypedAhead();
  // The cursor waits with the prompt, shown in the same batch.
  c.model->SetCursorVisible(true);
  c.model->Print("", After::kNewLine);
  c.model->Print("Press any key to return to system", After::kStay);
  c.model->PlaceCursor();
  if (SendPending() != 0 || !sys::TextWorks()) return;
  for (;;) {
    if (!sys::KeysAtScreen()) return;  // the terminal went away: the report is out
    const sys::Wait waited = AwaitEvent(sys::kNoHandle);
    // Nothing to wait on: the report is out and the exit status says the rest.
    if (waited.error != 0) return;
    if (waited.woken == sys::Woken::kKey) break;
  }
  c.pending_key.clear();
  c.model->Print("", After::kNewLine);
  // On the way out after the report: a console that fails now changes nothing in what was said.
  (void)SendPending();
}

bool RestoreConsole() {
  Console& c = TheConsole();
  if (c.restored) return true;
  c.restored = true;
  // From here no step stops the process for its terminal, whoever has it in the foreground.
  sys::BeginConsoleEnd();
  bool ok = true;
  if (c.model) {
    try {
      c.model->PlaceCursor();
      c.model->SetCursorVisible(true);
      ok = SendPending() == 0;
    } catch (const std::bad_alloc&) {
      ok = false;  // no memory left for the changes: the terminal still gets its settings
    }
  }
  const sys::Send send = sys::PendingSignal() == 0 ? sys::Send::kWait : sys::Send::kNow;
  if (sys::ReleaseTerminal(send) != 0) ok = false;
  if (sys::CloseConsole() != 0) ok = false;
  return ok;
}

void ServeStopAndContinue() {
  // What was printed goes out first, as far as the screen takes it: the shell gets the screen
  // as the run left it (a stop's own write to the screen waits for what is held back).
  SendWithoutWaiting();
  const sys::Resumed resumed = sys::ServeStop();
  if (resumed.error != 0) FailConsole(resumed.error);
  if (!resumed.resumed) return;
  CheckResize();
  // Whatever was done to the cursor meanwhile, it is as the run left it.
  Console& c = TheConsole();
  if (c.model) c.model->SetCursorVisible(c.model->cursor_visible(), true);
}

}  // namespace zeb::platform
