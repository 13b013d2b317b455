// A test helper: prints the short (8.3) name the file system gives the file NAME, or exits 1.
//   zeb_short_name NAME
#include <cstdio>

#include "platform/windows/win.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char path[MAX_PATH];
  const DWORD n = GetShortPathNameA(argv[1], path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  std::puts(path);
  return 0;
}
