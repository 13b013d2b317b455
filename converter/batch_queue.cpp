// The jobs of a run as the list finds them (converter/batch_queue.h).
#include "converter/batch_queue.h"

#include <utility>

#include "platform/batch.h"

namespace zeb::batch {

namespace {

// A thread waits this long for the list's next job before it looks at its group and the signals.
constexpr auto kWaitForMore = std::chrono::milliseconds(50);

}  // namespace

const Job* JobQueue::Add(Job job) {
  std::lock_guard lock(mutex_);
  const Job& kept = work_.jobs.emplace_back(std::move(job));
  work_.bytes += kept.size;
  bytes_unknown_ = bytes_unknown_ || kept.from_stdin;
  const bool stream = kept.from_stdin || kept.to_stdout;
  (stream ? streams_ : files_).push_back(&kept);
  // Only the first thread takes a stream: it may not be the one a single wake-up reaches.
  if (stream) {
    more_.notify_all();
  } else {
    more_.notify_one();
  }
  const std::size_t waiting = files_.size() - next_file_ + streams_.size() - next_stream_;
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
    if (streams && next_stream_ < streams_.size()) return streams_[next_stream_++];
    if (next_file_ < files_.size()) return files_[next_file_++];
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
