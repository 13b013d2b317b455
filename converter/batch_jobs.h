// zeb-batch's list of work: each name given (a folder with -r for the files under it) with the
// name of its output, and the failures found while the list is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "converter/batch_options.h"
#include "platform/batch.h"

namespace zeb::batch {

using Place = platform::batch::Places::Index;

struct Job {
  std::string input;  // the name as given; "" for a file that -r listed
  // The folder it was found in, held (kNone: it goes by its name), its name there ("" when that
  // is the last part of `input`) and who it was then.
  Place listed_in = platform::batch::Places::kNone;
  std::string listed_name;
  platform::batch::Identity identity;
  Place folder = platform::batch::Places::kNone;  // the output's folder
  std::string base;                               // the output's last part
  std::int64_t size = 0;  // the input's length when looked at (for the progress), else 0
  bool from_stdin = false;  // the input is standard input (the NAME "-"); its size unknown
  bool to_stdout = false;   // the output is standard output (-c, "-", --output-file=-)
};

struct Refused {
  std::string name;
  std::string reason;
};

struct Work {
  std::unique_ptr<platform::batch::Places> places = std::make_unique<platform::batch::Places>();
  std::vector<Job> jobs;
  std::vector<Refused> refused;  // names that stand for no file to convert
  std::int64_t bytes = 0;        // the sizes of the jobs
};

// The name of the input of `job` in the folder it was found in.
std::string_view ListedName(const Job& job);

// The input's and the output's whole names, for messages.
std::string InputName(const Work& work, const Job& job);
std::string OutputName(const Work& work, const Job& job);

// The output's last part for input `base`: a name ending in ".zeb" (any case) has that ending
// replaced by `suffix`, any other gets `suffix` added.
std::string OutputBase(std::string_view base, std::string_view suffix);

// The work of `names` under `options`. A folder without -r, a folder that cannot be read, and a
// second input whose output name another input has already are refused; a name that is not
// there is left to the conversion, which reports it. `sizes`: each input's length is looked at.
// A signal that stops the batch ends the list where it stands. At most `held` folders are held
// open at once.
Work ListWork(const Options& options, const std::vector<std::string>& names, bool sizes,
              std::size_t held = 32);

}  // namespace zeb::batch
