#include "converter/batch_plan.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "converter/batch_progress.h"

namespace zeb::batch {

namespace {

namespace pb = platform::batch;

std::string Message(const std::string& name, const pb::Problem& problem) {
  return "zeb-batch: " + ShownName(name) + ": " + pb::ProblemText(problem) + "\n";
}

// Puts the output of `job` at `path`: standard output, or its folder and its last part.
void OutputAt(Work& work, Job& job, const std::string& path) {
  if (path == kStandardStream) {
    job.to_stdout = true;
    return;
  }
  const std::size_t slash = path.find_last_of(pb::PathSeparators());
  std::string folder;
  if (slash != std::string::npos) {
    const bool root = slash == 0 || path[slash - 1] == ':';
    folder = path.substr(0, root ? slash + 1 : slash);
  }
  job.folder = work.places->AddPath(folder, true, false, false);
  job.Name(work.names, job.input(),
           slash == std::string::npos ? std::string_view(path) : path.substr(slash + 1));
}

// Who an input is, as a key: its identity, or its name while it cannot be opened.
std::string Who(const pb::Identity& id) {
  std::string key = "#";
  for (const std::uint64_t part : {id.device, id.inode, id.inode_high}) {
    key += std::to_string(part);
    key += ':';
  }
  return key;
}

// Who the input of `job` is: as listed, or as its name opens now (else why not, in `failed`).
std::string WhoIs(const Job& job, std::optional<pb::Problem>* failed = nullptr) {
  if (job.listed_in != pb::Places::kNone) return Who(job.identity);
  pb::Input input;
  auto problem = OpenInput(input, job.input());
  if (!problem) return Who(input.identity());
  if (failed != nullptr) *failed = problem;
  std::string key = "=";
  key += job.input();
  return key;
}

}  // namespace

Budget FitDescriptors(std::size_t room) {
  Budget budget;
  budget.held = std::clamp<std::size_t>(room / 16, 1, kMostHeld);
  const std::size_t left =
      room > kSpareDescriptors + budget.held ? room - kSpareDescriptors - budget.held : 0;
  budget.jobs = std::max<std::size_t>(1, left / kPerJob);
  return budget;
}

// The outputs taken, each by a hash of its folder's identity and its name as that folder's file
// system compares it, with the job that took it (only the hash is kept: a job's whole key is
// found again when two hashes are equal); a folder the plan could not reach is known by its place.
// An open table of 8 bytes an entry: the hash's 32 bits and where the job is in the work's jobs.
class Taken {
 public:
  static constexpr std::uint32_t kEmpty = 0xffffffff;
  struct Entry {
    std::uint32_t hash = 0;
    std::uint32_t job = kEmpty;  // its place in the work's jobs
  };

  // Calls `same(job)` for each job taken under `hash` until it returns true; true then.
  template <typename Same>
  bool Find(std::uint32_t hash, Same same) const {
    if (entries_.empty()) return false;
    const std::size_t mask = entries_.size() - 1;
    for (std::size_t at = Start(hash) & mask; entries_[at].job != kEmpty; at = (at + 1) & mask) {
      if (entries_[at].hash == hash && same(entries_[at].job)) return true;
    }
    return false;
  }

  void Add(std::uint32_t hash, std::uint32_t job) {
    if ((used_ + 1) * 4 > entries_.size() * 3) Grow();  // at most three quarters full
    Put(entries_, {hash, job});
    ++used_;
  }

 private:
  // Where the entries of `hash` begin: its bits mixed, so that near hashes land apart.
  static std::size_t Start(std::uint32_t hash) {
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    return hash;
  }

  static void Put(std::vector<Entry>& entries, const Entry& entry) {
    const std::size_t mask = entries.size() - 1;
    std::size_t at = Start(entry.hash) & mask;
    while (entries[at].job != kEmpty) at = (at + 1) & mask;
    entries[at] = entry;
  }

  void Grow() {
    std::vector<Entry> grown(entries_.empty() ? 64 : entries_.size() * 2);
    for (const Entry& entry : entries_) {
      if (entry.job != kEmpty) Put(grown, entry);
    }
    entries_ = std::move(grown);
  }

  std::vector<Entry> entries_;  // a power of two of them
  std::size_t used_ = 0;
};

struct Plan::Outputs {
  Taken taken;
  // The folder of the last job, held while the jobs after it are in it too (the jobs of one
  // folder come together).
  Place place = pb::Places::kNone;
  std::unique_ptr<pb::Folder> folder;
  bool refuse_all = false;  // --output-file names a folder: no job is taken
  std::mutex mutex;         // guards `taken`; the work's jobs grow with it held
};

namespace {

using Key = std::pair<pb::Identity, std::string>;

// The key of the output `base` in `folder`, or in the place `place` when `folder` could not be
// reached: no folder's identity has such a device.
Key KeyOf(const pb::Folder* folder, Place place, std::string_view base) {
  if (folder == nullptr) return {{~std::uint64_t{0}, place, 0}, std::string(base)};
  return {folder->identity(), pb::ComparedName(*folder, base)};
}

// The key of the output of `job`, its folder reached again (`held` when it is that place's).
Key KeyOf(pb::Places& places, const Job& job, Place held_place, const pb::Folder* held) {
  if (job.folder == held_place) return KeyOf(held, job.folder, job.base());
  pb::Folder folder;
  return KeyOf(folder.Open(places, job.folder) ? nullptr : &folder, job.folder, job.base());
}

std::uint32_t HashOf(const Key& key) {
  // FNV-1a over the identity's parts and the name.
  std::uint64_t hash = 14695981039346656037ull;
  const auto mix = [&](const void* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      hash = (hash ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211ull;
    }
  };
  for (const std::uint64_t part : {key.first.device, key.first.inode, key.first.inode_high}) {
    mix(&part, sizeof part);
  }
  mix(key.second.data(), key.second.size());
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

}  // namespace

Plan::Plan(const Options& options, Work& work, Listed& out)
    : options_(options), work_(work), out_(out), outputs_(std::make_unique<Outputs>()) {}

Plan::~Plan() = default;

const Job* Plan::Add(Job job) {
  if (options_.output_file) {
    OutputAt(work_, job, *options_.output_file);
  } else if (options_.to_stdout || job.from_stdin) {
    OutputAt(work_, job, std::string(kStandardStream));
  }
  Outputs& o = *outputs_;
  // An output name that ends in a separator names a folder, as the system's create takes it.
  if (options_.output_file && !job.to_stdout && job.base().empty()) {
    if (!o.refuse_all) {
      out_.Refuse({*options_.output_file, pb::ProblemText({pb::Reason::kFolder, 0})});
    }
    o.refuse_all = true;
  }
  if (o.refuse_all) return nullptr;
  if (job.to_stdout || job.from_stdin) {
    std::lock_guard lock(o.mutex);
    return out_.Add(std::move(job));
  }
  if (o.place != job.folder) {
    o.place = job.folder;
    o.folder = std::make_unique<pb::Folder>();
    if (o.folder->Open(*work_.places, job.folder)) o.folder.reset();
  }
  job.unchecked = !o.folder;
  const Key key = KeyOf(o.folder.get(), job.folder, job.base());
  const std::uint32_t hash = HashOf(key);
  std::lock_guard lock(o.mutex);
  const bool taken = o.taken.Find(hash, [&](std::uint32_t at) {
    const Job& other = work_.jobs[at];
    if (KeyOf(*work_.places, other, o.place, o.folder.get()) != key) return false;
    // Two jobs with one output: only now is it asked who the inputs are. An input that cannot
    // be opened fails for its own reason.
    std::optional<pb::Problem> failed;
    if (WhoIs(other) != WhoIs(job, &failed)) {
      const pb::Problem problem = failed ? *failed : pb::Problem{pb::Reason::kSameOutput, 0};
      out_.Refuse({InputName(work_, job), pb::ProblemText(problem)});
    }  // else the same file again: converted once
    return true;
  });
  if (taken) return nullptr;
  const Job* kept = out_.Add(std::move(job));
  o.taken.Add(hash, static_cast<std::uint32_t>(work_.jobs.size() - 1));
  return kept;
}

Plan::Claimed Plan::Claim(const pb::Folder& folder, const Job& job) {
  Outputs& o = *outputs_;
  const Key key = KeyOf(&folder, job.folder, job.base());
  const std::uint32_t hash = HashOf(key);
  std::lock_guard lock(o.mutex);
  const Job* other = nullptr;
  o.taken.Find(hash, [&](std::uint32_t at) {
    const Job& found = work_.jobs[at];
    if (&found == &job || KeyOf(*work_.places, found, job.folder, &folder) != key) return false;
    other = &found;
    return true;
  });
  if (other != nullptr) return WhoIs(*other) == WhoIs(job) ? Claimed::kSameInput : Claimed::kOther;
  // Where the job is in the work's jobs: found under the key of its place that Add took it by.
  std::uint32_t mine = 0;
  o.taken.Find(HashOf(KeyOf(nullptr, job.folder, job.base())), [&](std::uint32_t at) {
    mine = at;
    return &work_.jobs[at] == &job;
  });
  o.taken.Add(hash, mine);
  return Claimed::kOurs;
}

Work PlanWork(const Options& options, std::vector<std::string> names, bool sizes,
              std::size_t held) {
  Work work;
  work.places->SetHeld(held);
  Collected collected(work);
  Plan plan(options, work, collected);
  ListNames(options, std::move(names), sizes, *work.places, work.names, plan);
  return work;
}

std::optional<pb::Problem> OpenJobInput(const Work& work, const Job& job, pb::Input& input) {
  if (job.from_stdin) {
    input.OpenStandardInput();
    return std::nullopt;
  }
  if (job.listed_in != pb::Places::kNone)
    return input.Open(*work.places, job.listed_in, ListedName(job), job.identity);
  return OpenInput(input, job.input());
}

std::optional<pb::Problem> OpenInput(pb::Input& input, std::string_view name) {
  auto problem = input.Open(name);
  if (problem && problem->reason == pb::Reason::kSystem &&
      pb::LookAt(name, true).kind == pb::Kind::kOther) {
    problem = pb::Problem{pb::Reason::kNotRegular, 0};
  }
  return problem;
}

bool OutputCarriesData(const Options& options, const std::vector<std::string>& names) {
  if (options.output_file) return *options.output_file == kStandardStream;
  for (const std::string& name : names) {
    if (name == kStandardStream) return true;
  }
  return options.to_stdout;
}

bool UpToDate(const pb::Time& input_modify, const pb::OutputLook& output) {
  if (!output.regular) return false;
  constexpr std::int64_t kNs = 1000000000;
  // The input's time less the granularity (a few seconds at most), as seconds and nanoseconds.
  std::int64_t seconds = input_modify.seconds;
  if (seconds < std::numeric_limits<std::int64_t>::min() + output.granularity / kNs + 1) {
    return true;  // no time is older than that
  }
  seconds -= output.granularity / kNs;
  std::int64_t nanoseconds = input_modify.nanoseconds - output.granularity % kNs;
  if (nanoseconds < 0) {
    nanoseconds += kNs;
    --seconds;
  }
  return output.modify.seconds != seconds ? output.modify.seconds > seconds
                                          : output.modify.nanoseconds > nanoseconds;
}

std::optional<pb::Problem> LookForUpdate(const pb::Folder& folder, const Job& job,
                                         const pb::Input& input, bool& up_to_date) {
  up_to_date = false;
  auto problem = pb::CheckOutput(folder, job.base(), input);
  if (problem && problem->reason != pb::Reason::kReadOnly) return problem;
  pb::FileTimes times;
  if (auto failed = input.Times(times)) return failed;
  up_to_date = UpToDate(times.modify, pb::LookAtOutput(folder, job.base()));
  return up_to_date ? std::nullopt : problem;
}

std::string ListedLine(const Work& work, const Job& job) {
  const std::string input = job.from_stdin ? std::string(kStandardStream) : InputName(work, job);
  const std::string output = job.to_stdout ? std::string(kStandardStream) : OutputName(work, job);
  return ShownName(input) + " -> " + ShownName(output) + "\n";
}

int DryRun(const Work& work, const Options& options, bool lines_to_error) {
  struct {
    std::size_t listed = 0, skipped = 0, failed = 0;
  } counts;
  const auto err = pb::WriteError;
  // Standard output that fails (a full disk, a reader that left) takes no more of the list.
  bool lost = false;
  const auto out = [&](const std::string& line) {
    if (lines_to_error) return (void)err(line);
    lost = lost || !pb::WriteOutput(line);
  };
  // Nowhere else is left to tell it when a stream fails; the exit status still does.
  for (const Refused& refused : work.refused) {
    (void)err("zeb-batch: " + ShownName(refused.name) + ": " + refused.reason + "\n");
    ++counts.failed;
  }
  for (const Job& job : work.jobs) {
    if (pb::StopSignal() != 0) break;
    pb::Input input;
    if (!job.from_stdin) {
      if (const auto problem = OpenJobInput(work, job, input)) {
        (void)err(Message(InputName(work, job), *problem));
        ++counts.failed;
        continue;
      }
    }
    if (!job.to_stdout) {
      pb::Folder folder;
      if (const auto problem = folder.Open(*work.places, job.folder)) {
        // A folder of -o that is not there yet would be made.
        const std::string name = work.places->Name(job.folder);
        const bool made = !options.output_dir.empty() && !options.output_file &&
                          pb::LookAt(name, true).kind == pb::Kind::kAbsent;
        if (!made) {
          (void)err(Message(name.empty() ? std::string(".") : name, *problem));
          ++counts.failed;
          continue;
        }
      } else {
        bool up_to_date = false;
        const auto found = options.update && !job.from_stdin
                               ? LookForUpdate(folder, job, input, up_to_date)
                               : pb::CheckOutput(folder, job.base(), input);
        if (found) {
          (void)err(Message(OutputName(work, job), *found));
          ++counts.failed;
          continue;
        }
        if (up_to_date) {
          ++counts.skipped;
          continue;
        }
      }
    }
    out(ListedLine(work, job));
    ++counts.listed;
  }
  const std::string summary = "zeb-batch: dry run: " + std::to_string(counts.listed) +
                              " to convert, " + std::to_string(counts.skipped) + " skipped, " +
                              std::to_string(counts.failed) + " failed\n";
  if (options.verbose) out(summary);
  if (lost) (void)err("zeb-batch: standard output: the list could not be written\n");
  if (counts.failed > 0 && !(options.verbose && lines_to_error)) (void)err(summary);
  return counts.failed > 0 || lost ? 1 : 0;
}

}  // namespace zeb::batch
