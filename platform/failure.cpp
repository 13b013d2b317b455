#include "platform/failure.h"

#include <new>
#include <string>
#include <string_view>

#include "platform/error_map.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/text_cells.h"

namespace zeb::platform {

namespace {

bool g_failing = false;

// The beginnings of the line on standard error, put together before anything fails: the report
// allocates nothing. Empty: no name is known.
struct ErrorLineNames {
  std::string step;
  std::string file[3];  // by file number; 0 is unused
};

// Never destroyed: threads of the program may still run while the process ends.
ErrorLineNames& Names() {
  static ErrorLineNames* const names = new ErrorLineNames;
  return *names;
}

// The beginning of the report's line on standard error: the name the failing step worked on.
std::string_view ErrorLineStart(Operation operation, int file) {
  const ErrorLineNames& names = Names();
  const bool on_name = operation == Operation::kFindFile || operation == Operation::kDeleteFile ||
                       operation == Operation::kOpenBinary;
  if (on_name && !names.step.empty()) return names.step;
  if (file >= 1 && file <= 2 && !names.file[file].empty()) return names.file[file];
  return "zeb: ";
}

// Writes the report's line to standard error; nowhere is left to tell when that fails.
void WriteReportLine(std::string_view start, std::string_view line) {
  (void)(WriteToStandardError(start) && WriteToStandardError(line) &&
         WriteToStandardError(sys::StandardErrorLineEnd()));
}

}  // namespace

NameStep::NameStep(std::string_view name) {
  Names().step = ErrorLinePrefix(name);
}

NameStep::~NameStep() {
  Names().step.clear();
}

void NameFile(int file, std::string_view name) {
  if (file >= 1 && file <= 2) Names().file[file] = ErrorLinePrefix(name);
}

std::string ErrorLinePrefix(std::string_view name) {
  return "zeb: " + ShownName(name) + ": ";
}

[[noreturn]] void Fail(Message message, Operation operation, int file, int err) {
  HandlePendingSignal();
  if (g_failing) ExitProcess(255);  // a failure while reporting one: the first one counts
  g_failing = true;
  // Put together without allocating: the run may have failed for want of memory.
  char buffer[128];
  const std::string_view line(buffer,
                              ReportLineInto(buffer, sizeof buffer, message, operation, file, err));
  const std::string_view start = ErrorLineStart(operation, file);
  const bool shown = PrintReportLine(line);
  // The run has failed already; a close that fails as well changes nothing in what is said.
  CloseFilesQuietly();
  if (shown) {
    // Standard output may be a file or a pipe that no one looks at, or a screen that a script
    // does not read: the line is also where a user or a script sees it, with the name it is about.
    if (sys::StandardErrorShowsReports()) WriteReportLine(start, line);
    AwaitKeyAfterReport();
  } else {
    // The last resort is standard error, once the console is back in its normal mode, where a
    // line end starts a new line. Nowhere is left to tell when this fails: the exit status
    // still says it.
    RestoreConsole();
    if (WriteToStandardError(sys::StandardErrorLineEnd())) WriteReportLine(start, line);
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
