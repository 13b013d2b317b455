// zeb-batch: converts many files in one run, for scripts and batches of data files.
#include <string>
#include <vector>

#include "converter/batch.h"
#include "platform/batch.h"

int main(int argc, char** argv) {
  zeb::platform::batch::Start();
  int status = 1;
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    status = zeb::batch::Run(args);
  } catch (const std::bad_alloc&) {
    (void)zeb::platform::batch::WriteError("zeb-batch: out of memory\n");
  }
  zeb::platform::batch::Exit(status);
}
