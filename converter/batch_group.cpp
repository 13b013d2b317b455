// The outputs of a job put on the disk together (converter/batch_group.h).
#include "converter/batch_group.h"

#include <algorithm>
#include <utility>

namespace zeb::batch {

namespace {

namespace pb = platform::batch;

// A group is put on the disk once it has this many bytes, or has been open this long: a slow
// batch still shows its progress, and a signal loses little work.
constexpr std::int64_t kGroupBytes = std::int64_t{16} << 20;
constexpr auto kGroupTime = std::chrono::milliseconds(250);

// The most a group holds.
constexpr std::size_t kGroupFiles = 512;

}  // namespace

std::size_t GroupSize(std::size_t room, const Budget& budget, std::size_t jobs) {
  const std::size_t used = kSpareDescriptors + budget.held + jobs * kPerJob;
  if (room <= used || jobs == 0) return 1;
  return std::clamp<std::size_t>((room - used) / jobs, 1, kGroupFiles);
}

std::optional<pb::Problem> Group::Folder(pb::Places& places, Place place, const pb::Folder*& folder,
                                         bool& together) {
  auto at = folders_.find(place);
  if (at == folders_.end()) {
    auto opened = std::make_unique<pb::Folder>();
    if (auto problem = opened->Open(places, place)) return problem;
    const bool gains = most_files_ > 1 && !pb::KeepsInMemory(*opened);
    at = folders_.emplace(place, Held{std::move(opened), gains}).first;
  }
  folder = at->second.folder.get();
  together = at->second.together;
  return std::nullopt;
}

void Group::Add(std::unique_ptr<pb::Replacement> output, const Job& job, std::int64_t bytes) {
  if (members_.empty()) opened_ = std::chrono::steady_clock::now();
  members_.push_back({std::move(output), &job});
  bytes_ += bytes;
}

bool Group::Due() const {
  if (members_.size() + folders_.size() >= most_files_ || bytes_ >= kGroupBytes) return true;
  return !members_.empty() && std::chrono::steady_clock::now() - opened_ >= kGroupTime;
}

std::vector<Group::Done> Group::Close() {
  std::vector<Done> done(members_.size());
  std::vector<pb::Replacement*> files;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    done[i].job = members_[i].job;
    files.push_back(members_[i].output.get());
  }
  std::vector<std::optional<pb::Problem>> flushed;
  if (pb::StopSignal() == 0) pb::FlushTogether(files, flushed);
  // The last moment a signal leaves every old output of the group as it was.
  const bool abandoned = pb::StopSignal() != 0;
  std::map<const pb::Folder*, int> named;  // the folders that took a new name, and their flush
  for (std::size_t i = 0; i < members_.size(); ++i) {
    pb::Replacement& output = *members_[i].output;
    done[i].abandoned = abandoned;
    if (!abandoned) done[i].problem = flushed[i] ? flushed[i] : output.PutInPlace();
    if (abandoned || done[i].problem) {
      done[i].left = output.Discard();
    } else {
      named.emplace(folders_.at(members_[i].job->folder).folder.get(), 0);
    }
  }
  for (auto& [folder, err] : named) err = folder->Flush();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (done[i].abandoned || done[i].problem) continue;
    const int err = named.at(folders_.at(members_[i].job->folder).folder.get());
    if (err != 0) done[i].problem = pb::Problem{pb::Reason::kSystem, err};
  }
  members_.clear();
  folders_.clear();
  bytes_ = 0;
  return done;
}

}  // namespace zeb::batch
