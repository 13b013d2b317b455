// The jobs of a run as the list finds them (converter/batch_queue.h).
#include "converter/batch_queue.h"

#include <deque>
#include <utility>

#include "platform/batch.h"

namespace zeb::batch {

namespace {

// A thread waits this long for the list's next job before it looks at its group and the signals.
constexpr auto kWaitForMore = std::chrono::milliseconds(50);

bool IsStream(const Job& job) {
  return job.from_stdin || job.to_stdout;
}

// The next job of `jobs` from `at` on that is a stream (or, not `stream`, that is not), moving
// `at` past it; none when there is none yet.
const Job* NextOf(std::deque<Job>& jobs, std::size_t& at, bool stream) {
  while (at < jobs.size() && IsStream(jobs[at]) != stream) ++at;
  return at < jobs.size() ? &jobs[at++] : nullptr;
}

}  // namespace

const Job* JobQueue::Add(Job job) {
  std::lock_guard lock(mutex_);
  const Job& kept = work_.jobs.emplace_back(std::move(job));
  work_.bytes += kept.size;
  bytes_unknown_ = bytes_unknown_ || kept.from_stdin;
  const bool stream = IsStream(kept);
  streams_ += stream ? 1 : 0;
  // Only the first thread takes a stream: it may not be the one a single wake-up reaches.
  if (stream) {
    more_.notify_all();
  } else {
    more_.notify_one();
  }
  const std::size_t waiting = work_.jobs.size() - streams_taken_ - files_taken_;
  if (threads_ < most_ && !no_more_threads_ && waiting > idle_) {
    if (start_(threads_ == 0)) {
      ++threads_;
    } else {
      no_more_threads_ = true;  // fewer threads: the memory or the thread of one more was refused
    }
  }
  return &kept;
}

void JobQueue::Refuse(Refused refused) {
  std::lock_guard lock(mutex_);
  work_.refused.push_back(std::move(refused));
}

void JobQueue::Finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  more_.notify_all();
}

const Job* JobQueue::Next(bool streams, bool holding) {
  std::unique_lock lock(mutex_);
  for (bool waited = false;; waited = true) {
    if (platform::batch::StopSignal() != 0) return nullptr;
    if (streams && streams_taken_ < streams_) {
      ++streams_taken_;
      return NextOf(work_.jobs, next_stream_, true);
    }
    if (files_taken_ < work_.jobs.size() - streams_) {
      ++files_taken_;
      return NextOf(work_.jobs, next_file_, false);
    }
    if (finished_ || (holding && waited)) return nullptr;
    ++idle_;
    more_.wait_for(lock, kWaitForMore);
    --idle_;
  }
}

bool JobQueue::finished() {
  std::lock_guard lock(mutex_);
  return finished_;
}

JobQueue::Counts JobQueue::counts() {
  std::lock_guard lock(mutex_);
  return {work_.jobs.size(), work_.refused.size(), threads_, work_.bytes, bytes_unknown_};
}

}  // namespace zeb::batch
