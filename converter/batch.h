// zeb-batch: converts every file named, each on one of the jobs' threads, through the same byte
// mapping as zeb.
#pragma once

#include <string>
#include <vector>

namespace zeb::batch {

// Runs the batch for the arguments after the program's name and returns the exit status: 0 when
// every file was converted, 1 when any was not, 2 for a wrong command line. A signal that stops
// the batch ends the process by that signal, after the line that counts what was done.
int Run(std::vector<std::string> args);

}  // namespace zeb::batch
