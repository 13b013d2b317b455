// What each name of a run was at its first look, kept for the steps that follow: how the output
// is opened is decided by it, and a name the run deleted is never taken for its old file again.
// Each system keeps its own kind of look and compares names by its own rule.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeb::platform {

// `Look` has a member `bool deleted`; `Same(a, b)` says whether two names are one name.
template <class Char, class Look,
          bool (*Same)(std::basic_string_view<Char>, std::basic_string_view<Char>)>
class FirstLooks {
 public:
  // What `name` was at its first look, or null when it was never looked at.
  Look* Find(std::basic_string_view<Char> name) {
    for (auto& [looked_at, look] : looks_) {
      if (Same(looked_at, name)) return &look;
    }
    return nullptr;
  }

  // Keeps `look` as the first look at `name`, unless there is one already.
  void Remember(std::basic_string_view<Char> name, const Look& look) {
    if (Find(name) == nullptr) looks_.emplace_back(std::basic_string<Char>(name), look);
  }

  // Notes that the run deleted `name` (or found it removed by another program meanwhile).
  void MarkDeleted(std::basic_string_view<Char> name) {
    Remember(name, Look{});
    Find(name)->deleted = true;
  }

 private:
  std::vector<std::pair<std::basic_string<Char>, Look>> looks_;
};

}  // namespace zeb::platform
