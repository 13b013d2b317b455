// zeb-batch: converts many files in one run, for scripts and batches of data files.
#include <new>

#include "converter/batch.h"
#include "platform/batch.h"

int main(int argc, char** argv) {
  zeb::platform::batch::Start();
  int status = 1;
  try {
    status = zeb::batch::Run(zeb::platform::batch::Arguments(argc, argv));
  } catch (const std::bad_alloc&) {
    (void)zeb::platform::batch::WriteError("zeb-batch: out of memory\n");
  }
  zeb::platform::batch::Exit(status);
}
