// A test helper: holds a file as another program may, opened for reading and writing and
// shared with no one, until its standard input ends.
//   zeb_hold_file NAME
// Prints "held" once the file is held; exits 1 when it cannot hold it.
#include <cstdio>

#include "platform/windows/win.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const HANDLE h = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  CloseHandle(h);
  return 0;
}
