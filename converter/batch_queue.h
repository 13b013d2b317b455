// The jobs of a zeb-batch run as the list finds them, taken by the run's threads while more come:
// the streams in their order by the first thread, the files by any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "converter/batch_jobs.h"

namespace zeb::batch {

class JobQueue {
 public:
  // `start(first)` starts one more thread that takes jobs (`first`: the one that takes the
  // streams too), up to `threads` of them; false when it could not.
  JobQueue(Work& work, std::size_t threads, std::function<bool(bool first)> start)
      : work_(work), most_(threads), start_(std::move(start)) {}

  // Keeps `job`, and starts a thread for it when every thread started is busy.
  const Job* Add(Job job);
  void Refuse(Refused refused);
  // No job comes after those added.
  void Finish();

  // The next job for a thread: none once the list is finished and taken or a signal stops the
  // batch, or, for a thread `holding` files for its group, when none has come for a while.
  const Job* Next(bool streams, bool holding);
  bool finished();

  struct Counts {
    std::size_t jobs = 0, refused = 0, threads = 0;
    std::int64_t bytes = 0;
    bool bytes_unknown = false;  // a job reads standard input
  };
  Counts counts();

 private:
  Work& work_;  // its jobs and refused names grow with mutex_ held
  const std::size_t most_;
  const std::function<bool(bool)> start_;
  std::mutex mutex_;
  std::condition_variable more_;
  std::size_t threads_ = 0, idle_ = 0;  // the threads started, and those waiting for a job
  bool no_more_threads_ = false;
  bool finished_ = false;
  bool bytes_unknown_ = false;
  std::vector<const Job*> streams_, files_;  // the jobs on standard input or output, the others
  std::size_t next_stream_ = 0, next_file_ = 0;
};

}  // namespace zeb::batch
