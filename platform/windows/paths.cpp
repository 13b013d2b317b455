#include "platform/windows/paths.h"

#include <algorithm>
#include <string>

#include "platform/names.h"

namespace zeb::platform {

namespace {

bool IsSeparator(char c) {
  return kPathSeparators.find(c) != std::string_view::npos;
}

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The end of the part that starts at `from`: the index of the next separator, or the size.
std::size_t PartEnd(std::string_view name, std::size_t from) {
  while (from < name.size() && !IsSeparator(name[from])) ++from;
  return from;
}

// True for a name that Windows takes for the console in any folder, with or without an
// extension and blanks before it: CON, CONIN$, CONOUT$, in any case.
bool IsConsoleName(std::string_view part) {
  std::string_view base = part.substr(0, std::min(part.find('.'), part.size()));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string folded(base);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded == "CON" || folded == "CONIN$" || folded == "CONOUT$";
}

}  // namespace

std::size_t RootLength(std::string_view name) {
  if (name.size() >= 2 && IsLetter(name[0]) && name[1] == ':') return 2;
  if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1])) {
    // "\\server\share\": both must be there, else the name is a path from the root.
    const std::size_t server_end = PartEnd(name, 2);
    if (server_end == 2 || server_end == name.size()) return 0;
    const std::size_t share_end = PartEnd(name, server_end + 1);
    if (share_end == server_end + 1) return 0;
    return share_end < name.size() ? share_end + 1 : share_end;
  }
  return 0;
}

char DriveLetter(std::string_view name) {
  if (RootLength(name) != 2) return 0;
  const char c = name[0];
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsBadWindowsName(std::string_view name) {
  const std::size_t root = RootLength(name);
  // The server and share of a UNC prefix follow the same rules; a drive letter and its colon
  // are no part.
  if (root > 2 && IsBadName(name.substr(2, root - 2), kPathSeparators)) return true;
  if (IsBadName(name.substr(root), kPathSeparators)) return true;
  // The console would show a file's bytes as text, and cannot be looked at as a file.
  for (std::size_t from = root; from < name.size();) {
    const std::size_t end = PartEnd(name, from);
    if (IsConsoleName(name.substr(from, end - from))) return true;
    from = end + 1;
  }
  return false;
}

std::size_t FolderLength(std::string_view name) {
  const std::size_t root = RootLength(name);
  for (std::size_t i = name.size(); i > root; --i) {
    if (IsSeparator(name[i - 1])) return i;
  }
  return root;
}

}  // namespace zeb::platform
