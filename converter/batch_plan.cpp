#include "converter/batch_plan.h"

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "converter/batch_progress.h"

namespace zeb::batch {

namespace {

namespace pb = platform::batch;

std::string Message(const std::string& name, const pb::Problem& problem) {
  return "zeb-batch: " + ShownName(name) + ": " + pb::ProblemText(problem) + "\n";
}

// Puts the output of `job` at `path`: its folder and its last part.
void OutputAt(Job& job, const std::string& path) {
  job.output = path;
  job.make_folder = false;
  if (path == kStandardStream) {
    job.to_stdout = true;
    return;
  }
  const std::size_t slash = path.find_last_of(pb::PathSeparators());
  if (slash == std::string::npos) {
    job.folder.clear();
    job.base = path;
    return;
  }
  const bool root = slash == 0 || path[slash - 1] == ':';
  job.folder = path.substr(0, root ? slash + 1 : slash);
  job.base = path.substr(slash + 1);
}

// Who a folder or an input is, as a key: its identity, or its name while it cannot be opened.
std::string Who(const pb::Identity& id) {
  std::string key = "#";
  for (const std::uint64_t part : {id.device, id.inode, id.inode_high}) {
    key += std::to_string(part);
    key += ':';
  }
  return key;
}
std::string Who(const std::string& name) {
  return "=" + name;
}

// Drops the second naming of an input for the same output; refuses another input for it.
void TakeOnce(Work& work) {
  std::map<std::string, std::string> folders;                          // name: who
  std::map<std::pair<std::string, std::string>, std::string> outputs;  // folder, base: input
  // The last folder opened, held while the jobs after it are in it too (the jobs of one folder
  // come together): its file system says how it compares names.
  std::string held_name;
  std::unique_ptr<pb::Folder> held;
  std::vector<Job> kept;
  for (Job& job : work.jobs) {
    if (job.to_stdout || job.from_stdin) {
      kept.push_back(std::move(job));
      continue;
    }
    if (held == nullptr || held_name != job.folder) {
      held = std::make_unique<pb::Folder>();
      held_name = job.folder;
      if (held->Open(job.folder.empty() ? "." : job.folder, false)) held.reset();
    }
    const auto found =
        folders.emplace(job.folder, held ? Who(held->identity()) : Who(job.folder)).first;
    const std::string base = held ? pb::ComparedName(*held, job.base) : job.base;
    pb::Input input;
    const std::string who = input.Open(job.input) ? Who(job.input) : Who(input.identity());
    const auto [at, added] = outputs.emplace(std::make_pair(found->second, base), who);
    if (added) {
      kept.push_back(std::move(job));
    } else if (at->second != who) {
      work.refused.push_back({job.input, pb::ProblemText({pb::Reason::kSameOutput, 0})});
      work.bytes -= job.size;
    } else {
      work.bytes -= job.size;  // the same file again: converted once
    }
  }
  work.jobs = std::move(kept);
}

}  // namespace

Work PlanWork(const Options& options, const std::vector<std::string>& names, bool sizes) {
  Work work;
  for (const std::string& name : names) {
    if (pb::StopSignal() != 0) break;
    if (name == kStandardStream) {
      Job job;
      job.input = name;
      job.from_stdin = true;
      work.jobs.push_back(std::move(job));
    } else {
      // One name at a time: a later name that repeats an earlier one is TakeOnce()'s to judge.
      Work more = ListWork(options, {name}, sizes);
      for (Job& job : more.jobs) work.jobs.push_back(std::move(job));
      for (Refused& refused : more.refused) work.refused.push_back(std::move(refused));
      work.bytes += more.bytes;
    }
  }
  for (Job& job : work.jobs) {
    if (options.output_file) {
      OutputAt(job, *options.output_file);
    } else if (options.to_stdout || job.from_stdin) {
      OutputAt(job, std::string(kStandardStream));
    }
  }
  // An output name that ends in a separator names a folder, as the system's create takes it.
  if (options.output_file && !work.jobs.empty() && !work.jobs.front().to_stdout &&
      work.jobs.front().base.empty()) {
    work.refused.push_back({*options.output_file, pb::ProblemText({pb::Reason::kFolder, 0})});
    work.bytes -= work.jobs.front().size;
    work.jobs.clear();
  }
  TakeOnce(work);
  return work;
}

std::optional<pb::Problem> OpenInput(pb::Input& input, const std::string& name) {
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
  auto problem = pb::CheckOutput(folder, job.base, input);
  if (problem && problem->reason != pb::Reason::kReadOnly) return problem;
  pb::FileTimes times;
  if (auto failed = input.Times(times)) return failed;
  up_to_date = UpToDate(times.modify, pb::LookAtOutput(folder, job.base));
  return up_to_date ? std::nullopt : problem;
}

std::string ListedLine(const Job& job) {
  return ShownName(job.input) + " -> " + ShownName(job.output) + "\n";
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
      if (const auto problem = OpenInput(input, job.input)) {
        (void)err(Message(job.input, *problem));
        ++counts.failed;
        continue;
      }
    }
    if (!job.to_stdout) {
      pb::Folder folder;
      const std::string name = job.folder.empty() ? "." : job.folder;
      if (const auto problem = folder.Open(name, false)) {
        // A folder of -o that is not there yet would be made.
        const bool absent = pb::LookAt(name, true).kind == pb::Kind::kAbsent;
        if (!job.make_folder || !absent) {
          (void)err(Message(name, *problem));
          ++counts.failed;
          continue;
        }
      } else {
        bool up_to_date = false;
        const auto found = options.update && !job.from_stdin
                               ? LookForUpdate(folder, job, input, up_to_date)
                               : pb::CheckOutput(folder, job.base, input);
        if (found) {
          (void)err(Message(job.output, *found));
          ++counts.failed;
          continue;
        }
        if (up_to_date) {
          ++counts.skipped;
          continue;
        }
      }
    }
    out(ListedLine(job));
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
