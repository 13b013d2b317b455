/*
 * Splits at the first blank into views, so the caller's text must outlive the result.
 */
#include "converter/command_line.h"

namespace zeb {

std::optional<NameSplit> SplitNames(std::string_view tail) {
  const std::size_t blank = tail.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return NameSplit{tail.substr(0, blank), tail.substr(blank + 1, kMaxOutputName)};
}

}  // namespace zeb
