// The batch: the command line and the list of work, then the jobs' threads, each taking the next
// file of the list until none is left or a signal stops the batch, while the main thread shows
// the progress and waits for them.
#include "converter/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "converter/batch_jobs.h"
#include "converter/batch_options.h"
#include "converter/batch_progress.h"
#include "converter/mapping.h"
#include "converter/sizes.h"
#include "platform/batch.h"

namespace zeb::batch {

namespace {

namespace pb = platform::batch;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProgram = "zeb-batch: ";
// The progress is drawn again at most this often.
constexpr auto kRedraw = std::chrono::milliseconds(100);

// The descriptors of a run are one budget, fitted to the process's limit: a few for the
// program itself, the folders held, and for each job its input, its output's folder, its new
// file and one more while the input is opened.
constexpr std::size_t kSpareDescriptors = 16, kMostHeld = 64, kPerJob = 4;

struct Budget {
  std::size_t held = 1;  // folders held open at once
  std::size_t jobs = 1;  // jobs at once, at most
};

Budget FitDescriptors(std::size_t room) {
  Budget budget;
  budget.held = std::clamp<std::size_t>(room / 16, 1, kMostHeld);
  const std::size_t left =
      room > kSpareDescriptors + budget.held ? room - kSpareDescriptors - budget.held : 0;
  budget.jobs = std::max<std::size_t>(1, left / kPerJob);
  return budget;
}

// One job's memory: a block of the input and room for its conversion.
struct Blocks {
  Blocks()
      : in(new (std::align_val_t{kPage}) unsigned char[kBlockSize]),
        out(new (std::align_val_t{kPage}) unsigned char[kConvertedBlockSize]) {}
  struct Free {
    void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t{kPage}); }
  };
  std::unique_ptr<unsigned char[], Free> in, out;
};

enum class Outcome { kConverted, kFailed, kAbandoned };

class Batch {
 public:
  Batch(Work work, bool progress)
      : work_(std::move(work)), progress_(progress), start_(Clock::now()) {}

  std::size_t files() const { return work_.jobs.size() + work_.refused.size(); }
  std::size_t converted() const { return converted_; }

  // Reports the names that stand for no file to convert.
  void ReportRefused() {
    for (const Refused& refused : work_.refused) Report(refused.name, refused.reason);
  }

  // Converts with `jobs` threads, shows the progress meanwhile, and returns once every thread is
  // done. False when not even one thread could be had.
  bool RunJobs(int jobs) {
    const std::size_t wanted = std::min(static_cast<std::size_t>(jobs), work_.jobs.size());
    std::vector<std::thread> threads;
    // Held while the threads start: one that is done already waits to count itself out.
    std::unique_lock lock(mutex_);
    try {
      for (std::size_t i = 0; i < wanted; ++i) {
        auto blocks = std::make_shared<Blocks>();
        threads.emplace_back([this, blocks] { TakeJobs(*blocks); });
        ++running_;
      }
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }  // fewer jobs: the memory or the threads of more could not be had
    if (threads.empty() && wanted > 0) return false;
    if (progress_) DrawProgress();  // at once, however short the batch
    while (running_ > 0) {
      done_.wait_for(lock, kRedraw);
      if (progress_) DrawProgress();
    }
    lock.unlock();
    for (std::thread& thread : threads) thread.join();
    ClearProgress();
    return true;
  }

  // Writes `line` and its line end to standard error, on a line of its own.
  void Say(const std::string& line) {
    std::lock_guard lock(mutex_);
    ClearProgress();
    // Nowhere else is left to tell it when standard error fails; the exit status still does.
    (void)pb::WriteError(line + "\n");
  }

 private:
  void Report(const std::string& name, const std::string& reason) {
    Say(std::string(kProgram) + ShownName(name) + ": " + reason);
  }

  void TakeJobs(Blocks& blocks) {
    for (;;) {
      if (pb::StopSignal() != 0) break;
      const std::size_t index = next_++;
      if (index >= work_.jobs.size()) break;
      const Job& job = work_.jobs[index];
      try {
        if (Convert(job, blocks) == Outcome::kConverted) ++converted_;
      } catch (const std::bad_alloc&) {
        // What the file needed besides its blocks (a name, a line) could not be had.
        (void)pb::WriteError(std::string(kProgram) + "out of memory\n");
      }
      ++finished_;
    }
    std::lock_guard lock(mutex_);
    --running_;
    done_.notify_all();
  }

  Outcome Fail(const std::string& name, const pb::Problem& problem) {
    Report(name, pb::ProblemText(problem));
    return Outcome::kFailed;
  }

  // True when no other file of the batch has taken the output `base` in `folder` (by the
  // folder's identity, whatever its name): then it is this one's.
  bool Claim(const pb::Folder& folder, const std::string& base) {
    std::lock_guard lock(mutex_);
    const pb::Identity& id = folder.identity();
    return claimed_.emplace(id.device, id.inode, id.inode_high, base).second;
  }

  Outcome Convert(const Job& job, Blocks& blocks) {
    pb::Places& places = *work_.places;
    pb::Input input;
    if (const auto problem = job.input.empty()
                                 ? input.Open(places, job.listed_in, job.listed_name, job.identity)
                                 : input.Open(job.input)) {
      return Fail(InputName(work_, job), *problem);
    }
    pb::Folder folder;
    if (const auto problem = folder.Open(places, job.folder)) {
      const std::string name = places.Name(job.folder);
      return Fail(name.empty() ? std::string(".") : name, *problem);
    }
    if (!Claim(folder, job.base)) return Fail(InputName(work_, job), {pb::Reason::kSameOutput, 0});
    pb::Replacement output;
    if (const auto problem = output.Begin(folder, job.base, input)) {
      return Fail(OutputName(work_, job), *problem);
    }
    const Outcome outcome = Fill(job, input, output, blocks);
    if (outcome == Outcome::kConverted) return outcome;
    if (const auto problem = output.Discard()) {
      Report(OutputName(work_, job),
             "its new file could not be removed: " + pb::ProblemText(*problem));
    }
    return outcome;
  }

  // Converts the whole of `input` into the new file of `output` and puts it in the output's
  // place; a signal stops it between blocks and before the rename.
  Outcome Fill(const Job& job, const pb::Input& input, pb::Replacement& output, Blocks& blocks) {
    for (std::int64_t offset = 0;;) {
      const pb::Input::Read read = input.ReadAt(blocks.in.get(), kBlockSize, offset);
      if (read.bytes > 0) {
        const std::size_t made = ConvertBlock(blocks.in.get(), read.bytes, blocks.out.get());
        if (const auto problem = output.Write(blocks.out.get(), made)) {
          return Fail(OutputName(work_, job), *problem);
        }
        offset += static_cast<std::int64_t>(read.bytes);
        bytes_done_ += static_cast<std::int64_t>(read.bytes);
      }
      if (read.error != 0) return Fail(InputName(work_, job), {pb::Reason::kSystem, read.error});
      if (read.bytes < kBlockSize) break;
      if (pb::StopSignal() != 0) return Outcome::kAbandoned;
    }
    // The last moment a signal leaves the old output as it was.
    if (pb::StopSignal() != 0) return Outcome::kAbandoned;
    if (const auto problem = output.Commit()) return Fail(OutputName(work_, job), *problem);
    return Outcome::kConverted;
  }

  // With mutex_ held.
  void DrawProgress() {
    const Clock::time_point now = Clock::now();
    if (drawn_ != 0 && now - last_draw_ < kRedraw) return;
    last_draw_ = now;
    Progress p;
    p.files_done = std::min<std::size_t>(finished_, work_.jobs.size()) + work_.refused.size();
    p.files = files();
    p.bytes_done = bytes_done_;
    p.bytes = std::max(work_.bytes, p.bytes_done);
    p.seconds = std::chrono::duration<double>(now - start_).count();
    const std::string line = ProgressLine(p, pb::ErrorWidth());
    // Blanks over what is left of a longer line before: no control sequence is needed.
    const std::size_t wipe = drawn_ > line.size() ? drawn_ - line.size() : 0;
    std::string text = "\r";
    text.append(line).append(wipe, ' ').append(wipe, '\b');
    (void)pb::WriteError(text);
    drawn_ = line.size();
  }

  // With mutex_ held, or once the threads are done.
  void ClearProgress() {
    if (drawn_ == 0) return;
    std::string wipe = "\r";
    wipe.append(drawn_, ' ');
    wipe += '\r';
    (void)pb::WriteError(wipe);
    drawn_ = 0;
  }

  const Work work_;
  const bool progress_;
  const Clock::time_point start_;
  std::atomic<std::size_t> next_{0}, finished_{0}, converted_{0};
  std::atomic<std::int64_t> bytes_done_{0};

  std::mutex mutex_;  // guards what follows, and standard error
  std::condition_variable done_;
  std::size_t running_ = 0;
  std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::string>> claimed_;
  std::size_t drawn_ = 0;  // the length of the progress line shown, 0 when none is
  Clock::time_point last_draw_;
};

// The end of a batch that a signal stopped: the line that counts, then the end by the signal.
[[noreturn]] void StopBySignal(std::size_t converted, std::size_t not_converted) {
  const int signal = pb::StopSignal();
  (void)pb::WriteError(std::string(kProgram) + "stopped by " + pb::SignalName(signal) + ": " +
                       std::to_string(converted) + " converted, " + std::to_string(not_converted) +
                       " not converted\n");
  pb::EndBySignal(signal);
}

int UsageError(const std::string& error) {
  (void)pb::WriteError(std::string(kProgram) + error +
                       "\nTry 'zeb-batch --help' for more information.\n");
  return 2;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  const CommandLine line = ParseCommandLine(args);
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
  const Options& options = line.options;
  std::vector<std::string> names = options.names;
  if (options.files_from) {
    std::string text;
    if (const auto problem = pb::ReadWholeFile(*options.files_from, text)) {
      if (pb::StopSignal() != 0) StopBySignal(0, names.size());
      (void)pb::WriteError(std::string(kProgram) + ShownName(*options.files_from) + ": " +
                           pb::ProblemText(*problem) + "\n");
      return 1;
    }
    for (std::string& name : SplitNames(text, options.null, !pb::NamesMayHoldCarriageReturns())) {
      names.push_back(std::move(name));
    }
  }
  const bool progress = !options.quiet && pb::ErrorIsTerminal();
  const Budget budget = FitDescriptors(pb::RoomForDescriptors());
  Batch batch(ListWork(options, names, progress, budget.held), progress);
  if (pb::StopSignal() != 0) StopBySignal(0, std::max(names.size(), batch.files()));
  batch.ReportRefused();
  const int jobs = options.jobs > 0 ? options.jobs : pb::ProcessorCount();
  if (!batch.RunJobs(
          static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(jobs), budget.jobs)))) {
    batch.Say(std::string(kProgram) + "no memory or thread for a job");
    return 1;
  }
  const std::size_t not_converted = batch.files() - batch.converted();
  if (pb::StopSignal() != 0) StopBySignal(batch.converted(), not_converted);
  if (not_converted == 0) return 0;
  batch.Say(std::string(kProgram) + std::to_string(not_converted) + " of " +
            std::to_string(batch.files()) + " files not converted");
  return 1;
}

}  // namespace zeb::batch
