#include "platform/failure.h"

#include <new>
#include <string_view>

#include "platform/error_map.h"
#include "platform/services.h"
#include "platform/system.h"

namespace zeb::platform {

namespace {

bool g_failing = false;

}  // namespace

[[noreturn]] void Fail(Message message, Operation operation, int file, int err) {
  HandlePendingSignal();
  // The lanes stop at their turn first: the report is made, and the files closed, with no
  // other thread at work.
  StopWork();
  if (g_failing) ExitProcess(255);  // a failure while reporting one: the first one counts
  g_failing = true;
  // Put together without allocating: the run may have failed for want of memory.
  char buffer[128];
  const std::string_view line(buffer,
                              ReportLineInto(buffer, sizeof buffer, message, operation, file, err));
  const bool shown = PrintReportLine(line);
  // The run has failed already; a close that fails as well changes nothing in what is said.
  CloseFilesQuietly();
  if (shown) {
    // Standard output may be a file or a pipe that no one looks at: the line is also where a
    // user or a script sees it.
    if (sys::StandardErrorShowsReports()) {
      (void)(sys::WriteStandardError(line) && sys::WriteStandardError(sys::StandardErrorLineEnd()));
    }
    AwaitKeyAfterReport();
  } else {
    // The last resort is standard error, once the console is back in its normal mode, where a
    // line end starts a new line. Nowhere is left to tell when this fails: the exit status
    // still says it.
    RestoreConsole();
    const std::string_view end = sys::StandardErrorLineEnd();
    (void)(sys::WriteStandardError(end) && sys::WriteStandardError(line) &&
           sys::WriteStandardError(end));
  }
  ExitProcess(255);
}

[[noreturn]] void FailWithError(Operation operation, int file, int err) {
  Fail(MessageFor(operation, err), operation, file, err);
}

[[noreturn]] void FailForException(const std::exception_ptr& error) {
  sys::ReleaseReportMemory();
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    Fail(Message::kTooManyFiles, Operation::kRun, 0, sys::OutOfMemoryError());
  } catch (...) {
    Fail(Message::kIllegalFunctionCall, Operation::kRun, 0, 0);
  }
}

}  // namespace zeb::platform
