// A test helper: starts a program with some of its standard handles missing, as a Windows
// program may be started, and answers with its exit status.
//   zeb_without_handles WHICH PROGRAM [ARGUMENT...]
// WHICH names the missing handles: any of "i" (input), "o" (output) and "e" (error). They reach
// the program as null handles; the others are this helper's own. Exits 120 with a line on
// standard error when the program cannot be started or waited for.
#include <cstdio>
#include <string>

#include "platform/windows/win.h"

namespace {

// One argument as the C runtime's command-line parser reads it back.
std::string Quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');  // before the closing quote
  out += '"';
  return out;
}

// This helper's own handle, made inheritable, or null when it is missing or named in `which`.
HANDLE Given(DWORD id, char letter, const std::string& which) {
  const HANDLE own = GetStdHandle(id);
  if (which.find(letter) != std::string::npos || own == nullptr || own == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

int Fail(const char* what) {
  std::fprintf(stderr, "zeb_without_handles: %s failed (%lu)\n", what, GetLastError());
  return 120;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: zeb_without_handles WHICH PROGRAM [ARGUMENT...]\n", stderr);
    return 120;
  }
  const std::string which = argv[1];
  std::string line;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) line += ' ';
    line += Quoted(argv[i]);
  }

  STARTUPINFOA start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = Given(STD_INPUT_HANDLE, 'i', which);
  start.hStdOutput = Given(STD_OUTPUT_HANDLE, 'o', which);
  start.hStdError = Given(STD_ERROR_HANDLE, 'e', which);
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(argv[2], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                      &process)) {
    return Fail("CreateProcess");
  }
  CloseHandle(process.hThread);
  DWORD status = 0;
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) {
    return Fail("WaitForSingleObject");
  }
  if (!GetExitCodeProcess(process.hProcess, &status)) return Fail("GetExitCodeProcess");
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
