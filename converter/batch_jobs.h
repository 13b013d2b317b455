// zeb-batch's list of work: each name given (a folder with -r for the files under it) with the
// name of its output, and the failures found while the list is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "converter/batch_options.h"
#include "platform/batch.h"

namespace zeb::batch {

using Place = platform::batch::Places::Index;

// The names of a run's jobs, each kept once, in blocks that never move: a name stays where it
// is as more are added. Added to by one thread; a name kept is read by any.
class Names {
 public:
  // The lengths of `first` and `second` (7 bits a byte, the low ones first), then a copy of
  // each, kept as long as this.
  const char* Keep(std::string_view first, std::string_view second);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;  // the room at next_
};

struct Job {
  // The name as given, or (`listed`) its name in the folder -r listed it in.
  std::string_view input() const;
  std::string_view base() const;  // the output's last part
  // Makes `input` and `base` (copied to `names`) the job's names.
  void Name(Names& names, std::string_view input, std::string_view base) {
    names_ = names.Keep(input, base);
  }

  const char* names_ = nullptr;  // the input's name and the output's last part, as Names keeps them
  // The folder it was found in, held (kNone: it goes by its name), and who it was then.
  platform::batch::Identity identity;
  Place listed_in = platform::batch::Places::kNone;
  Place folder = platform::batch::Places::kNone;  // the output's folder
  std::int64_t size = 0;    // the input's length when looked at (for the progress), else 0
  bool from_stdin = false;  // the input is standard input (the NAME "-"); its size unknown
  bool to_stdout = false;   // the output is standard output (-c, "-", --output-file=-)
  bool unchecked = false;   // the plan could not reach its output's folder: the run claims it
  bool listed = false;      // -r listed it: `input` is its name in `listed_in`
};

struct Refused {
  std::string name;
  std::string reason;
};

struct Work {
  std::unique_ptr<platform::batch::Places> places = std::make_unique<platform::batch::Places>();
  Names names;                   // the jobs' names
  std::deque<Job> jobs;          // a job stays where it is as more are added
  std::vector<Refused> refused;  // names that stand for no file to convert
  std::int64_t bytes = 0;        // the sizes of the jobs
};

// Where the list puts what it finds, as it finds it.
class Listed {
 public:
  virtual ~Listed() = default;
  // Takes `job`: the job as kept, or none when it is not.
  virtual const Job* Add(Job job) = 0;
  virtual void Refuse(Refused refused) = 0;
  // Between one name or entry of the list and the next.
  virtual void Checking() {}
};

// Keeps what the list finds in `work`.
class Collected final : public Listed {
 public:
  explicit Collected(Work& work) : work_(work) {}
  const Job* Add(Job job) override;
  void Refuse(Refused refused) override { work_.refused.push_back(std::move(refused)); }

 private:
  Work& work_;
};

// The name of the input of `job` in the folder it was found in.
std::string_view ListedName(const Job& job);

// The input's and the output's whole names, for messages.
std::string InputName(const Work& work, const Job& job);
std::string OutputName(const Work& work, const Job& job);

// The output's last part for input `base`: a name ending in ".zeb" (any case) has that ending
// replaced by `suffix`, any other gets `suffix` added.
std::string OutputBase(std::string_view base, std::string_view suffix);

// Lists the work of `names` under `options` into `out`, in the order given, its folders in
// `places`. A folder without -r and a folder that cannot be read are refused; a name that is not
// there is left to the conversion, which reports it. `sizes`: each input's length is looked at.
// A signal that stops the batch ends the list where it stands: returns how many names it did not
// come to. The jobs' names are kept in `kept`.
std::size_t ListNames(const Options& options, std::vector<std::string> names, bool sizes,
                      platform::batch::Places& places, Names& kept, Listed& out);

// The work of `names`, listed whole.
Work ListWork(const Options& options, std::vector<std::string> names, bool sizes);

}  // namespace zeb::batch
