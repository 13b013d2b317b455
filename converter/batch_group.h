// The outputs of one job of zeb-batch that are put on the disk together: their new files written,
// then flushed together, then given their outputs' names, then each distinct folder flushed once.
// Until then each output is its old file; a file counts as converted only after its folder's
// flush.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "converter/batch_jobs.h"
#include "converter/batch_plan.h"
#include "platform/batch.h"

namespace zeb::batch {

// A file longer than this is put on the disk alone, as soon as it is written.
inline constexpr std::int64_t kLongestGrouped = std::int64_t{1} << 20;

// The new files and folders a job's group may hold open, out of the `room` descriptors that
// `budget` leaves over to `jobs` jobs: 1 when too few are left to group.
std::size_t GroupSize(std::size_t room, const Budget& budget, std::size_t jobs);

class Group {
 public:
  // A group of at most `files` new files; the folders it holds count as files too.
  explicit Group(std::size_t files) : most_files_(files) {}

  // The output folder `place`, opened once for the group (and held until it is closed); its
  // problem when it cannot be. `together`: its new files gain by being put on the disk in the
  // group.
  std::optional<platform::batch::Problem> Folder(platform::batch::Places& places, Place place,
                                                 const platform::batch::Folder*& folder,
                                                 bool& together);

  // Takes the new file `output` of `job`, written and Finish()ed, `bytes` long.
  void Add(std::unique_ptr<platform::batch::Replacement> output, const Job& job,
           std::int64_t bytes);

  // True when the group is to be put on the disk now: full in files, folders or bytes, or
  // open long enough.
  bool Due() const;
  // True when it holds no new file.
  bool empty() const { return members_.empty(); }

  struct Done {
    const Job* job = nullptr;
    std::optional<platform::batch::Problem> problem;  // the file failed (its output is old)
    std::optional<platform::batch::Problem> left;     // its new file could not be removed
    bool abandoned = false;                           // a signal came first
  };
  // Puts the group on the disk and lets go of its folders: what became of each file. With a
  // signal that stops the batch before the files are named, every new file is removed.
  std::vector<Done> Close();

 private:
  struct Member {
    std::unique_ptr<platform::batch::Replacement> output;
    const Job* job = nullptr;
  };
  const std::size_t most_files_;
  std::vector<Member> members_;
  struct Held {
    std::unique_ptr<platform::batch::Folder> folder;
    bool together = false;
  };
  std::map<Place, Held> folders_;
  std::int64_t bytes_ = 0;
  std::chrono::steady_clock::time_point opened_;
};

}  // namespace zeb::batch
