// The folders of a run on Windows: each place is opened by its whole path, one part at a time
// as every folder of the batch is (windows/batch.cpp), and checked against the identity it had
// when first reached; the inputs that -r listed are opened by their whole path.
#include <string>

#include "platform/batch.h"
#include "platform/system.h"
#include "platform/windows/internal.h"
#include "platform/windows/win.h"

namespace zeb::platform::batch {

namespace {

Problem SystemProblem(int error) {
  return {Reason::kSystem, error};
}

// `folder` and `name` joined by one separator; `name` alone when `folder` is empty.
std::string Join(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string joined = folder;
  if (PathSeparators().find(joined.back()) == std::string_view::npos) joined += '\\';
  joined += name;
  return joined;
}

}  // namespace

std::size_t RoomForDescriptors() {
  return std::size_t{1} << 24;  // handles have no limit of their own here
}

std::optional<Problem> Places::OpenRoot(Index place, std::intptr_t& handle) {
  return OpenFromParent(place, -1, handle);
}

std::optional<Problem> Places::OpenFromParent(Index place, std::intptr_t, std::intptr_t& handle) {
  Node& node = nodes_[place];
  Folder folder;
  if (auto problem = folder.Open(NameOf(place), node.make)) return problem;
  if (node.known && folder.identity() != node.identity) return Problem{Reason::kReplaced, 0};
  node.identity = folder.identity();
  node.known = true;
  handle = folder.handle_;
  folder.handle_ = -1;
  return std::nullopt;
}

std::optional<Problem> Places::OpenFromChild(Index, std::intptr_t, std::intptr_t&) {
  return SystemProblem(ERROR_PATH_NOT_FOUND);  // the way down, by the path, decides
}

std::optional<Problem> Places::Duplicate(Index place, std::intptr_t& handle) {
  std::lock_guard lock(mutex_);
  std::intptr_t held = -1;
  if (auto problem = Reach(place, held)) return problem;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), windows::ToHandle(held), GetCurrentProcess(), &copy, 0,
                       FALSE, DUPLICATE_SAME_ACCESS)) {
    return SystemProblem(static_cast<int>(GetLastError()));
  }
  handle = windows::FromHandle(copy);
  return std::nullopt;
}

std::optional<Problem> Places::List(Index place, std::vector<Found>& entries) {
  const std::string path = Name(place);
  std::vector<Entry> listed;
  if (auto problem = ReadFolder(path.empty() ? std::string(".") : path, listed)) return problem;
  for (Entry& entry : listed) {
    Found found;
    found.kind = entry.kind;
    if (entry.kind == Kind::kRegular) found.size = LookAt(Join(path, entry.name), false).size;
    found.name = std::move(entry.name);
    entries.push_back(std::move(found));
  }
  return std::nullopt;
}

std::optional<Problem> Input::Open(Places& places, Places::Index folder, std::string_view base,
                                   const Identity&) {
  return Open(Join(places.Name(folder), base));
}

std::optional<Problem> Folder::Open(Places& places, Places::Index place) {
  if (auto problem = places.Duplicate(place, handle_)) return problem;
  path_ = places.Name(place);
  if (path_.empty()) path_.push_back('.');
  std::lock_guard lock(places.mutex_);
  identity_ = places.nodes_[place].identity;
  return std::nullopt;
}

}  // namespace zeb::platform::batch
