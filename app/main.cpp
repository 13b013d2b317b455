// zeb: converts a data file with CR record ends and TAB separators into one that PC programs
// read.
#include <exception>

#include "converter/zeb.h"
#include "platform/console.h"
#include "platform/failure.h"

int main(int argc, char** argv) {
  // Every way out ends the process from inside; an exception that gets this far (memory ran
  // out, say) still ends it with the report and the terminal given back.
  try {
    zeb::platform::StartProgram(argc, argv);
    zeb::Run();
  } catch (...) {
    zeb::platform::FailForException(std::current_exception());
  }
}
