// A test helper: holds a file as another program may, opened for reading and writing, until
// its standard input ends.
//   zeb_hold_file NAME [SHARE]
// SHARE holds the letters of what others may do meanwhile: r read, w write, d delete or rename
// (a virus scanner, an indexer and a sync client share all three); without it, nothing.
// Prints "held" once the file is held; exits 1 when it cannot hold it.
#include <cstdio>
#include <cstring>

#include "platform/windows/win.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  DWORD share = 0;
  for (const char* c = argc == 3 ? argv[2] : ""; *c != '\0'; ++c) {
    if (*c == 'r')
      share |= FILE_SHARE_READ;
    else if (*c == 'w')
      share |= FILE_SHARE_WRITE;
    else if (*c == 'd')
      share |= FILE_SHARE_DELETE;
    else
      return 2;
  }
  const HANDLE h = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  CloseHandle(h);
  return 0;
}
