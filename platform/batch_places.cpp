// The folders of a run, the same on every system: the table of places, their names, and the
// choice of the way a place is reached again (platform/batch.h). The steps on the system are
// each system's own (posix/batch_places.cpp, windows/batch_places.cpp).
#include <algorithm>
#include <iterator>

#include "platform/batch.h"
#include "platform/system.h"

namespace zeb::platform::batch {

Places::Places() = default;

Places::~Places() {
  for (Node& node : nodes_) {
    // Folders opened only to be listed and written in: their close loses nothing.
    if (node.handle != -1) (void)sys::Close(node.handle);
  }
}

void Places::SetHeld(std::size_t count) {
  std::lock_guard lock(mutex_);
  limit_ = count > 0 ? count : 1;
}

Places::Index Places::AddPath(std::string_view path, bool output, bool make, bool keep) {
  std::lock_guard lock(mutex_);
  std::string key(path);
  key += '\0';
  key += output ? 'o' : 'i';
  key += make ? 'm' : '-';
  const auto [at, added] = roots_.emplace(std::move(key), static_cast<Index>(nodes_.size()));
  if (added) {
    Node node;
    node.name = path;
    node.output = output;
    node.make = make;
    nodes_.push_back(std::move(node));
  }
  nodes_[at->second].keep = nodes_[at->second].keep || keep;
  return at->second;
}

Places::Index Places::AddListed(Index parent, std::string_view name, const Identity& identity) {
  std::lock_guard lock(mutex_);
  Node node;
  node.parent = parent;
  node.name = name;
  node.known = identity != Identity{};  // a system whose listing tells none learns it later
  node.identity = identity;
  node.depth = nodes_[parent].depth + 1;
  nodes_.push_back(std::move(node));
  return static_cast<Index>(nodes_.size() - 1);
}

Places::Index Places::AddBelow(Index parent, std::string_view name) {
  std::lock_guard lock(mutex_);
  Node node;
  node.parent = parent;
  node.name = name;
  node.output = true;
  node.make = nodes_[parent].make;
  node.depth = nodes_[parent].depth + 1;
  nodes_.push_back(std::move(node));
  return static_cast<Index>(nodes_.size() - 1);
}

std::string Places::Name(Index place) const {
  std::lock_guard lock(mutex_);
  return NameOf(place);
}

std::string Places::NameOf(Index place) const {
  std::vector<const std::string*> parts;
  for (Index at = place; at != kNone; at = nodes_[at].parent) parts.push_back(&nodes_[at].name);
  std::string name;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    if (!name.empty() && PathSeparators().find(name.back()) == std::string_view::npos) name += '/';
    name += **part;
  }
  return name;
}

void Places::Hold(Index place, std::intptr_t handle) {
  Node& node = nodes_[place];
  node.handle = handle;
  if (node.keep) return;
  // The least recently reached go first; one lent out stays until its next Hold().
  std::size_t over = held_.size() + 1 > limit_ ? held_.size() + 1 - limit_ : 0;
  for (auto at = held_.end(); over > 0 && at != held_.begin();) {
    Node& oldest = nodes_[*--at];
    if (oldest.users > 0) continue;
    (void)sys::Close(oldest.handle);  // a folder's handle: nothing written through it
    oldest.handle = -1;
    at = held_.erase(at);
    --over;
  }
  // Last in line until it is reached itself: the folders on a long way to it do not push out
  // the ones in use.
  held_.push_back(place);
  node.held = std::prev(held_.end());
}

std::optional<Problem> Places::Borrow(Index place, Lent& lent) {
  std::lock_guard lock(mutex_);
  if (auto problem = Reach(place, lent.handle)) return problem;
  Node& node = nodes_[place];
  ++node.users;
  lent.identity = node.identity;
  lent.plain = node.plain;
  return std::nullopt;
}

void Places::Return(Index place) {
  std::lock_guard lock(mutex_);
  --nodes_[place].users;
}

bool Places::ClimbTo(Index from_place, Index above) {
  Index at = from_place;
  std::intptr_t from = nodes_[at].handle;
  while (at != above) {
    const Index parent = nodes_[at].parent;
    if (nodes_[parent].handle == -1) {
      std::intptr_t opened = -1;
      if (OpenFromChild(parent, from, opened)) return false;  // moved: the way down decides
      Hold(parent, opened);
    }
    from = nodes_[parent].handle;
    at = parent;
  }
  return true;
}

std::optional<Problem> Places::Reach(Index place, std::intptr_t& handle) {
  Node& node = nodes_[place];
  if (node.handle != -1) {
    if (!node.keep) held_.splice(held_.begin(), held_, node.held);
    if (std::find(recent_.begin(), recent_.end(), place) == recent_.end()) {
      recent_[next_recent_++ % recent_.size()] = place;
    }
    handle = node.handle;
    return std::nullopt;
  }
  // Down from the nearest held folder above it (or from the top's path) ...
  std::vector<Index> down;
  Index top = place;
  for (; nodes_[top].handle == -1 && nodes_[top].parent != kNone; top = nodes_[top].parent) {
    down.push_back(top);
  }
  const std::size_t down_steps = down.size() + (nodes_[top].handle == -1 ? 1 : 0);
  // ... or up by ".." from a folder reached lately to the nearest folder above both, then down,
  // when that way is shorter (a listing's or the jobs' way back up out of a deep tree).
  Index best = kNone, best_above = kNone;
  std::size_t best_steps = down_steps;
  for (const Index recent : recent_) {
    if (down_steps <= 1 || recent == kNone || nodes_[recent].handle == -1) continue;
    Index a = place, b = recent;
    while (nodes_[a].depth > nodes_[b].depth) a = nodes_[a].parent;
    while (nodes_[b].depth > nodes_[a].depth) b = nodes_[b].parent;
    while (a != b && a != kNone) {
      a = nodes_[a].parent;
      b = nodes_[b].parent;
    }
    if (a == kNone) continue;  // in another tree
    const std::size_t steps = nodes_[recent].depth - nodes_[a].depth + node.depth - nodes_[a].depth;
    if (steps < best_steps) {
      best = recent;
      best_above = a;
      best_steps = steps;
    }
  }
  // Once that folder above is held, the way down from it is the shorter: this is not tried again.
  if (best != kNone && ClimbTo(best, best_above)) return Reach(place, handle);
  std::intptr_t from = nodes_[top].handle;
  if (from == -1) {
    if (auto problem = OpenRoot(top, from)) return problem;
    Hold(top, from);
  }
  for (auto i = down.rbegin(); i != down.rend(); ++i) {
    std::intptr_t opened = -1;
    if (auto problem = OpenFromParent(*i, from, opened)) return problem;
    Hold(*i, opened);
    from = opened;
  }
  return Reach(place, handle);
}

}  // namespace zeb::platform::batch
