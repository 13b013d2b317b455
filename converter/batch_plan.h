// zeb-batch's plan: the work of the names given (batch_jobs.h) with the standard streams of the
// filter and the one output name of --output-file, an input named twice for one output taken
// once, and the dry run, which looks at it all and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "converter/batch_jobs.h"
#include "converter/batch_options.h"
#include "platform/batch.h"

namespace zeb::batch {

// The work of `names` under `options`, in the order given: "-" is standard input (converted to
// standard output unless --output-file names a file), -c sends every output to standard output.
// The same input (by identity, whatever its name) named again for the same output is dropped;
// another input for an output taken already is refused. `sizes`: each input's length is
// looked at.
// The descriptors of a run are one budget, fitted to the process's limit: a few for the
// program itself, the folders held, and for each job its input, its output's folder, its new
// file and one more while the input is opened.
inline constexpr std::size_t kSpareDescriptors = 16, kMostHeld = 64, kPerJob = 4;

struct Budget {
  std::size_t held = 1;  // folders held open at once
  std::size_t jobs = 1;  // jobs at once, at most
};

// The budget of `room` descriptors.
Budget FitDescriptors(std::size_t room);

// The plan between the list and whoever takes its jobs: the outputs that the options name, and
// each output taken once. The same input (by identity, whatever its name) named again for an
// output is dropped; another input for an output taken already is refused. Two outputs are one
// when their folders are one folder (its identity) and its file system compares their names as
// equal. Safe from any thread.
class Plan final : public Listed {
 public:
  // Takes its jobs to `out`, which keeps them in `work`'s jobs; its folders are `work`'s places.
  Plan(const Options& options, Work& work, Listed& out);
  ~Plan() override;
  const Job* Add(Job job) override;
  void Refuse(Refused refused) override { out_.Refuse(std::move(refused)); }
  void Checking() override { out_.Checking(); }

  enum class Claimed { kOurs, kSameInput, kOther };
  // Whose the output of `job` in `folder` is, for a job whose folder the plan could not reach
  // (Job::unchecked): this input's now, the same input's already, or another input's.
  Claimed Claim(const platform::batch::Folder& folder, const Job& job);

 private:
  struct Outputs;
  const Options& options_;
  Work& work_;
  Listed& out_;
  std::unique_ptr<Outputs> outputs_;
};

// The whole work of `names`, planned; at most `held` folders are held open at once.
Work PlanWork(const Options& options, std::vector<std::string> names, bool sizes, std::size_t held);

// Opens the input of `job`: standard input, the file -r listed (it must still be the one
// listed), or the name given (as OpenInput).
std::optional<platform::batch::Problem> OpenJobInput(const Work& work, const Job& job,
                                                     platform::batch::Input& input);

// Opens the input `name` (of a job that is not standard input). A name that leads to a pipe or
// a FIFO that the system's open could not reach (/dev/stdin on a pipe) is "not a regular file",
// as one it reaches is: only "-" reads it.
std::optional<platform::batch::Problem> OpenInput(platform::batch::Input& input,
                                                  std::string_view name);

// True when standard output is to carry converted data (-c, --output-file=-, a NAME "-"): the
// lines of -v and -n go to standard error then.
bool OutputCarriesData(const Options& options, const std::vector<std::string>& names);

// True when the output, as looked at, is not older than the input modified at `input_modify`,
// within what its file system can tell apart: -u keeps it.
bool UpToDate(const platform::batch::Time& input_modify, const platform::batch::OutputLook& output);

// What -u finds of `job`'s output in `folder` before anything is written: the failure the run
// has for it (the output is the input, a link, a folder; a read-only output only when it is not
// up to date), or none, with `up_to_date` set when -u keeps the output.
std::optional<platform::batch::Problem> LookForUpdate(const platform::batch::Folder& folder,
                                                      const Job& job,
                                                      const platform::batch::Input& input,
                                                      bool& up_to_date);

// `name` -> `output`, as -v and -n show a file.
std::string ListedLine(const Work& work, const Job& job);

// The dry run of `work`: each job that would be converted listed (on standard output, or on
// standard error with `lines_to_error`), each failure that can be known without writing named,
// the refused names of the list first, then the summary (with -v, or after a failure); nothing
// is made or changed. Returns the status the run would have: 1 when a failure is known.
int DryRun(const Work& work, const Options& options, bool lines_to_error);

}  // namespace zeb::batch
