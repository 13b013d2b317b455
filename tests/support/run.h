// Runs the built program with standard output and error redirected to pipes, in a session of
// its own so that it has no controlling terminal.
#pragma once

#include <string>
#include <vector>

namespace zeb::test {

// The path of the zeb executable under test.
std::string ZebPath();

// The same program on the shared C library, which the fault shim and valgrind can reach: RunZeb()
// runs it when RunOptions::env loads a library (FaultEnv) or ZEB_TEST_VALGRIND is set.
std::string ZebOnSharedLibcPath();

enum class Stdin {
  kDevNull,   // at its end at once
  kOpenPipe,  // a pipe that stays open and silent for the whole run
  kClosed,    // no standard input at all
  kText,      // the bytes of RunOptions::input, then the end
  kPath,      // RunOptions::stdin_path (a FIFO, say), opened for reading and writing
};

struct RunOptions {
  std::string dir = ".";
  Stdin stdin_mode = Stdin::kDevNull;
  std::string input;
  std::vector<std::string> env;   // "NAME=value" added to the environment
  long file_size_limit = -1;      // RLIMIT_FSIZE in bytes, when not negative
  long address_space_limit = -1;  // RLIMIT_AS in bytes, when not negative
  long open_files_limit = -1;     // RLIMIT_NOFILE, when not negative
  int umask = -1;                 // the file mode creation mask, when not negative
  std::string stdin_path;         // for Stdin::kPath
  std::vector<int> closed;        // of descriptors 0, 1, 2: closed when zeb starts
};

struct RunResult {
  int exit_code = -1;  // the exit status, or -1 when a signal ended the process
  int signal = 0;      // the signal that ended it
  std::string out, err;
};

RunResult RunZeb(const std::vector<std::string>& args, const RunOptions& options = {});

// The environment that loads the fault shim with `fault` (its ZEB_FAULT), for RunOptions::env;
// a caller adds the shim's other settings (ZEB_FAULT_KEYS, ZEB_FAULT_PLANT) to it.
std::vector<std::string> FaultEnv(const std::string& fault);

// The bytes of each line of the report of a failure, as written to a redirected output.
std::string Report(const std::string& message, const std::string& address);

}  // namespace zeb::test
