// zeb: converts a data file with CR record ends and TAB separators into one that PC programs
// read.
#include "converter/zeb.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  zeb::platform::StartProgram(argc, argv);
  zeb::Run();
}
