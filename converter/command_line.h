// Splitting the command tail into the two file names.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zeb {

// The longest output name taken from the command tail.
inline constexpr std::size_t kMaxOutputName = 32767;

struct NameSplit {
  std::string_view input;
  std::string_view output;
};

// The text before the first blank and up to kMaxOutputName bytes after it; nothing when the
// tail holds no blank. Only the blank (byte 32) separates, a TAB does not.
std::optional<NameSplit> SplitNames(std::string_view tail);

}  // namespace zeb
