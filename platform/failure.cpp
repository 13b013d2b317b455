#include "platform/failure.h"

#include <new>
#include <string>

#include "platform/error_map.h"
#include "platform/hooks.h"
#include "platform/program.h"

namespace zeb::platform {

namespace {

bool g_failing = false;

}  // namespace

[[noreturn]] void Fail(Message message, Operation operation, int file, int err) {
  HandlePendingSignal();
  if (g_failing) ExitProcess(255);  // a failure while reporting one: the first one counts
  g_failing = true;
  const std::string line = ReportLine(message, operation, file, err);
  const ConsoleHooks& console = InstalledConsoleHooks();
  const bool shown = console.print_report != nullptr && console.print_report(line);
  // The run has failed already; a close that fails as well changes nothing in what is said.
  CloseFilesByHook();
  if (shown) {
    if (console.await_key != nullptr) console.await_key();
  } else {
    // The last resort is standard error, once the console is back in its normal mode, where a
    // line end starts a new line.
    RestoreConsoleForExit();
    WriteReportToStandardError(line);
  }
  ExitProcess(255);
}

[[noreturn]] void FailWithError(Operation operation, int file, int err) {
  Fail(MessageFor(operation, err), operation, file, err);
}

[[noreturn]] void FailForException(const std::exception_ptr& error) {
  ReleaseReportMemory();
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    Fail(Message::kTooManyFiles, Operation::kRun, 0, OutOfMemoryError());
  } catch (...) {
    Fail(Message::kIllegalFunctionCall, Operation::kRun, 0, 0);
  }
}

}  // namespace zeb::platform
