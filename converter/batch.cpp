// The batch: the command line and the list of work, then the jobs' threads, each taking the next
// file of the list until none is left or a signal stops the batch, while the main thread shows
// the progress and waits for them.
#include "converter/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "converter/batch_convert.h"
#include "converter/batch_group.h"
#include "converter/batch_info.h"
#include "converter/batch_jobs.h"
#include "converter/batch_lines.h"
#include "converter/batch_options.h"
#include "converter/batch_plan.h"
#include "converter/batch_progress.h"
#include "converter/batch_queue.h"
#include "converter/block_memory.h"
#include "converter/sizes.h"
#include "platform/batch.h"

namespace zeb::batch {

namespace {

namespace pb = platform::batch;
using Clock = std::chrono::steady_clock;

// kDropped: the same input named again for the same output, converted once already; kGrouped:
// written, and left to its group to be put on the disk.
enum class Outcome { kConverted, kSkipped, kFailed, kAbandoned, kDropped, kGrouped };

// What the options ask of each file.
struct Settings {
  bool progress = false;
  bool times = false;           // -t
  bool update = false;          // -u
  bool verbose = false;         // -v
  bool lines_to_error = false;  // standard output carries the data: -v's lines go to stderr
  std::size_t group = 1;        // the new files a job may hold for its group (1: none)
};

// The jobs that the plan takes to the run (from the main thread, while the list is still checked)
// are converted by up to `jobs` threads, each started once there is work for it.
class Batch final : public Listed {
 public:
  Batch(Work& work, const Settings& settings, Lines& lines, std::size_t jobs)
      : work_(work),
        settings_(settings),
        lines_(lines),
        start_(Clock::now()),
        queue_(work, jobs, [this](bool first) { return Start(first); }) {}

  void SetPlan(Plan& plan) { plan_ = &plan; }

  // The files of the run: a name dropped as the same input again is none.
  std::size_t files() {
    const JobQueue::Counts counts = queue_.counts();
    return counts.jobs + counts.refused - dropped_;
  }
  std::size_t converted() const { return converted_; }
  std::size_t skipped() const { return skipped_; }

  const Job* Add(Job job) override { return queue_.Add(std::move(job)); }

  // Reports a name that stands for no file to convert.
  void Refuse(Refused refused) override {
    Report(refused.name, refused.reason);
    queue_.Refuse(std::move(refused));
  }

  // The progress, drawn while the list is checked too.
  void Checking() override {
    if (!settings_.progress) return;
    const Clock::time_point now = Clock::now();
    if (now - checked_ < kRedraw) return;
    checked_ = now;
    std::lock_guard lock(mutex_);
    DrawProgress();
  }

  // Once the list is checked: shows the progress meanwhile, and returns once every thread is
  // done. False when not even one thread could be had.
  bool RunJobs() {
    queue_.Finish();
    const JobQueue::Counts counts = queue_.counts();
    if (counts.threads == 0 && counts.jobs > 0) return false;
    std::unique_lock lock(mutex_);
    if (settings_.progress) DrawProgress();  // at once, however short the batch
    while (running_ > 0) {
      done_.wait_for(lock, kRedraw);
      if (settings_.progress) DrawProgress();
    }
    lock.unlock();
    for (std::thread& thread : threads_) thread.join();
    lines_.ClearProgress();
    return true;
  }

 private:
  void Report(const std::string& name, const std::string& reason) {
    lines_.Say(std::string(kProgram) + ShownName(name) + ": " + reason);
  }

  // From the main thread: one more thread of jobs; false when it could not be had.
  bool Start(bool streams) {
    try {
      // Each job's memory has room for the lanes of a large file.
      auto memory = std::make_shared<BlockMemory>(kLanesFrom);
      threads_.emplace_back([this, memory, streams] { TakeJobs(*memory, streams); });
      ++running_;
      return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    return false;
  }

  void TakeJobs(const BlockMemory& memory, bool streams) {
    Group group(settings_.group);
    for (;;) {
      const Job* job = queue_.Next(streams, !group.empty());
      if (job != nullptr) Take(*job, memory, group);
      if (group.Due()) Close(group);
      if (job == nullptr && (pb::StopSignal() != 0 || queue_.finished())) break;
    }
    Close(group);
    std::lock_guard lock(mutex_);
    --running_;
    done_.notify_all();
  }

  // Converts `job`, counts what became of it, and names it with -v; one left to its group is
  // counted when the group is put on the disk.
  void Take(const Job& job, const BlockMemory& memory, Group& group) {
    try {
      const Outcome outcome = Convert(job, memory, group);
      if (outcome == Outcome::kGrouped) return;
      Count(job, outcome);
    } catch (const std::bad_alloc&) {
      // What the file needed besides its blocks (a name, a line) could not be had.
      (void)pb::WriteError(std::string(kProgram) + "out of memory\n");
    }
    ++finished_;
  }

  void Count(const Job& job, Outcome outcome) {
    if (outcome == Outcome::kConverted) ++converted_;
    if (outcome == Outcome::kSkipped) ++skipped_;
    if (outcome == Outcome::kDropped) ++dropped_;
    if (outcome == Outcome::kConverted && settings_.verbose) lines_.Tell(ListedLine(work_, job));
  }

  // Puts `group` on the disk, and counts and reports what became of its files.
  void Close(Group& group) {
    try {
      for (const Group::Done& done : group.Close()) {
        Outcome outcome = done.abandoned ? Outcome::kAbandoned : Outcome::kConverted;
        if (done.problem) outcome = Fail(OutputName(work_, *done.job), *done.problem);
        if (done.left) {
          Report(OutputName(work_, *done.job),
                 "its new file could not be removed: " + pb::ProblemText(*done.left));
        }
        Count(*done.job, outcome);
        ++finished_;
      }
    } catch (const std::bad_alloc&) {
      (void)pb::WriteError(std::string(kProgram) + "out of memory\n");
    }
  }

  Outcome Fail(const std::string& name, const pb::Problem& problem) {
    Report(name, pb::ProblemText(problem));
    return Outcome::kFailed;
  }

  Outcome Convert(const Job& job, const BlockMemory& memory, Group& group) {
    pb::Places& places = *work_.places;
    pb::Input input;
    if (const auto problem = OpenJobInput(work_, job, input)) {
      return Fail(InputName(work_, job), *problem);
    }
    if (job.to_stdout) return ToOutput(job, input, memory);
    const pb::Folder* held = nullptr;
    bool together = false;  // put on the disk with its group
    if (const auto problem = group.Folder(places, job.folder, held, together)) {
      const std::string name = places.Name(job.folder);
      return Fail(name.empty() ? std::string(".") : name, *problem);
    }
    const pb::Folder& folder = *held;
    // An output the plan could not tell from the others is told now.
    switch (job.unchecked ? plan_->Claim(folder, job) : Plan::Claimed::kOurs) {
      case Plan::Claimed::kOurs:
        break;
      case Plan::Claimed::kSameInput:
        return Outcome::kDropped;  // the same file named again for this output: converted once
      case Plan::Claimed::kOther:
        return Fail(InputName(work_, job), {pb::Reason::kSameOutput, 0});
    }
    pb::FileTimes times;
    if (settings_.times) {
      if (const auto problem = input.Times(times)) return Fail(InputName(work_, job), *problem);
    }
    if (settings_.update) {
      bool up_to_date = false;
      if (const auto problem = LookForUpdate(folder, job, input, up_to_date)) {
        return Fail(OutputName(work_, job), *problem);
      }
      if (up_to_date) return Outcome::kSkipped;
    }
    auto owned = std::make_unique<pb::Replacement>();
    pb::Replacement& output = *owned;
    if (const auto problem = output.Begin(folder, job.base(), input)) {
      return Fail(OutputName(work_, job), *problem);
    }
    Outcome outcome = Ended(job, ConvertFile(input, job.from_stdin, &output, memory, bytes_done_));
    if (outcome == Outcome::kConverted && settings_.times) {
      if (const auto problem = output.SetTimes(times))
        outcome = Fail(OutputName(work_, job), *problem);
    }
    // The last moment a signal leaves the old output as it was.
    if (outcome == Outcome::kConverted && pb::StopSignal() != 0) outcome = Outcome::kAbandoned;
    if (outcome == Outcome::kConverted && together && input.length() <= kLongestGrouped) {
      const auto problem = output.Finish();
      if (!problem) return group.Add(std::move(owned), job, input.length()), Outcome::kGrouped;
      outcome = Fail(OutputName(work_, job), *problem);
    }
    if (outcome == Outcome::kConverted) {
      const auto problem = output.Commit();
      if (!problem) return outcome;
      outcome = Fail(OutputName(work_, job), *problem);
    }
    if (const auto problem = output.Discard()) {
      Report(OutputName(work_, job),
             "its new file could not be removed: " + pb::ProblemText(*problem));
    }
    return outcome;
  }

  // Converts `input` to standard output. Once standard output has failed (its reader has left),
  // it is named no more: the streams after it fail with it.
  Outcome ToOutput(const Job& job, const pb::Input& input, const BlockMemory& memory) {
    if (output_failed_) return Outcome::kFailed;
    const LoopEnd<pb::Problem> end =
        ConvertFile(input, job.from_stdin, nullptr, memory, bytes_done_);
    output_failed_ = end.step == Step::kWrite;
    return Ended(job, end);
  }

  // What became of `job` by the end of its loop, with what failed named. A read or a write that
  // a signal cut short is no failure.
  Outcome Ended(const Job& job, const LoopEnd<pb::Problem>& end) {
    if (pb::StopSignal() != 0) return Outcome::kAbandoned;
    switch (end.step) {
      case Step::kDone:
        return Outcome::kConverted;
      case Step::kStopped:
        return Outcome::kAbandoned;
      case Step::kRead:
        return Fail(InputName(work_, job), end.failure);
      case Step::kWrite:
        break;
    }
    return Fail(OutputName(work_, job), end.failure);
  }

  // With mutex_ held.
  void DrawProgress() {
    const Clock::time_point now = Clock::now();
    const JobQueue::Counts counts = queue_.counts();
    Progress p;
    p.files_done = std::min<std::size_t>(finished_, counts.jobs) + counts.refused;
    p.files = counts.jobs + counts.refused - dropped_;
    p.bytes_done = bytes_done_;
    p.bytes = std::max(counts.bytes, p.bytes_done);
    p.seconds = std::chrono::duration<double>(now - start_).count();
    p.bytes_unknown = counts.bytes_unknown;
    lines_.DrawProgress(p, now);
  }

  const Work& work_;
  const Settings settings_;
  Lines& lines_;
  const Clock::time_point start_;
  JobQueue queue_;
  Plan* plan_ = nullptr;
  std::vector<std::thread> threads_;  // the main thread's
  Clock::time_point checked_;         // the main thread's: the progress drawn while listing
  bool output_failed_ = false;        // the thread of the streams' own
  std::atomic<std::size_t> finished_{0}, converted_{0}, skipped_{0}, dropped_{0};
  std::atomic<std::int64_t> bytes_done_{0};

  std::mutex mutex_;  // guards what follows
  std::condition_variable done_;
  std::atomic<std::size_t> running_{0};  // started by the main thread, ended with mutex_ held
};

}  // namespace

int Run(std::vector<std::string> args) {
  CommandLine line = ParseCommandLine(std::move(args));  // the names are the options' now
  switch (line.what) {
    case CommandLine::What::kUsageError:
      return UsageError(line.error);
    case CommandLine::What::kHelp:
      return pb::WriteOutput(HelpText()) ? 0 : 1;
    case CommandLine::What::kVersion:
      return pb::WriteOutput(VersionText()) ? 0 : 1;
    case CommandLine::What::kRun:
      break;
  }
  std::vector<std::string> names = std::move(line.options.names);  // kept once, in the jobs
  const Options& options = line.options;
  if (options.files_from) {
    std::string text;
    if (const auto problem = pb::ReadWholeFile(*options.files_from, text)) {
      if (pb::StopSignal() != 0) StopBySignal(0, 0, names.size());
      (void)pb::WriteError(std::string(kProgram) + ShownName(*options.files_from) + ": " +
                           pb::ProblemText(*problem) + "\n");
      return 1;
    }
    for (std::string& name : SplitNames(text, options.null, !pb::NamesMayHoldCarriageReturns())) {
      if (name == kStandardStream && *options.files_from == kStandardStream) {
        return UsageError("'-' in a list read from standard input: standard input is the list");
      }
      names.push_back(std::move(name));
    }
  }
  if (options.info) {
    const int status = RunInfo(options, names);
    if (pb::StopSignal() != 0) StopBySignal(0, 0, names.size());
    return status;
  }
  Settings settings;
  settings.lines_to_error = OutputCarriesData(options, names);
  // Its bytes come from outside: on a terminal they could act as its controls.
  if (settings.lines_to_error && !options.dry_run && pb::OutputIsTerminal()) {
    return UsageError("converted data is not written to a terminal: redirect standard output");
  }
  settings.progress = !options.quiet && !options.dry_run && pb::ErrorIsTerminal();
  settings.times = options.times;
  settings.update = options.update;
  settings.verbose = options.verbose;
  const std::size_t room = pb::RoomForDescriptors();
  const Budget budget = FitDescriptors(room);
  const std::size_t named = names.size();
  if (options.dry_run) {
    const Work work = PlanWork(options, std::move(names), false, budget.held);
    if (pb::StopSignal() != 0) StopBySignal(0, 0, named);
    const int status = DryRun(work, options, settings.lines_to_error);
    if (pb::StopSignal() != 0) StopBySignal(0, 0, named);
    return status;
  }
  const std::size_t jobs = std::min<std::size_t>(
      static_cast<std::size_t>(options.jobs > 0 ? options.jobs : pb::ProcessorCount()),
      budget.jobs);
  settings.group = GroupSize(room, budget, jobs);
  Work work;
  work.places->SetHeld(budget.held);
  Lines lines(settings.lines_to_error);
  Batch batch(work, settings, lines, jobs);
  Plan plan(options, work, batch);
  batch.SetPlan(plan);
  // The jobs begin as the list is checked.
  const std::size_t unlisted =
      ListNames(options, std::move(names), settings.progress, *work.places, work.names, plan);
  if (!batch.RunJobs()) {
    lines.Say(std::string(kProgram) + "no memory or thread for a job");
    return 1;
  }
  const std::size_t failed = batch.files() - batch.converted() - batch.skipped();
  if (pb::StopSignal() != 0) StopBySignal(batch.converted(), batch.skipped(), failed + unlisted);
  const std::string summary = Summary(batch.converted(), batch.skipped(), failed);
  if (options.verbose) lines.Tell(summary);
  if (lines.told_lost())
    lines.Say("zeb-batch: standard output: the lines of -v could not be written");
  // A failure is always summed up on standard error, where its lines are.
  if (failed > 0 && !(options.verbose && settings.lines_to_error)) {
    lines.Say(summary.substr(0, summary.size() - 1));
  }
  return failed > 0 || lines.told_lost() ? 1 : 0;
}

}  // namespace zeb::batch
