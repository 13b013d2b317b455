/*
 * Checks names and patterns byte by byte, keeping no state and making no system call.
 */
#include "platform/names.h"

#include <cstddef>

namespace zeb::platform {

namespace {

bool IsRefusedByte(unsigned char c) {
  if (c < 32 || c == 127) return true;
  switch (c) {
    case '"':
    case '+':
    case ',':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '[':
    case ']':
    case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsBadName(std::string_view name, std::string_view separators) {
  bool part_start = true;
  for (char ch : name) {
    // Unsigned, since a byte from 128 up could otherwise be negative and pass for a control
    // character.
    const auto c = static_cast<unsigned char>(ch);
    if (separators.find(ch) != std::string_view::npos) {
      part_start = true;
      continue;
    }
    if (IsRefusedByte(c) || (part_start && c == ' ')) return true;
    part_start = false;
  }
  return false;
}

bool HasWildcards(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

bool MatchesPattern(std::string_view pattern, std::string_view entry) {
  if (!entry.empty() && entry.front() == '.' && (pattern.empty() || pattern.front() != '.')) {
    return false;
  }
  // Iterative glob match with one backtrack point for the last "*" seen.
  std::size_t p = 0, e = 0;
  std::size_t star = std::string_view::npos, star_e = 0;
  while (e < entry.size()) {
    // Tested first, or a "*" in the entry would use it up as a plain byte.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_e = e;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == entry[e])) {
      ++p;
      ++e;
    } else if (star != std::string_view::npos) {
      // The last star takes one more byte and the rest is tried again: with "*ab" on "aab", "b"
      // fails at byte 1, so `star_e` becomes 1 and "ab" fits.
      p = star + 1;
      e = ++star_e;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // What is left needs a byte the entry lacks: "a?" fails on "a".
  return p == pattern.size();
}

}  // namespace zeb::platform
