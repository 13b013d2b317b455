#include "platform/windows/paths.h"

#include <algorithm>
#include <climits>
#include <string>

#include "platform/names.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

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

// True for a part that Windows takes for a device in any folder, with or without an extension
// and blanks before it, in any case: the console (CON, CONIN$, CONOUT$), NUL, PRN, AUX, and the
// serial and parallel ports COM0-COM9 and LPT0-LPT9 (also with a superscript 1, 2 or 3).
bool IsDeviceName(std::string_view part) {
  std::string_view base = part.substr(0, std::min(part.find('.'), part.size()));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const auto wide = ToWide(base);
  if (!wide) return false;  // no name at all: the caller refuses it for that
  for (const wchar_t* device : {L"CON", L"CONIN$", L"CONOUT$", L"NUL", L"PRN", L"AUX"}) {
    if (SameName(*wide, device)) return true;
  }
  if (wide->size() != 4) return false;
  const std::wstring_view port(wide->data(), 3);
  const wchar_t digit = (*wide)[3];
  return (SameName(port, L"COM") || SameName(port, L"LPT")) &&
         ((digit >= L'0' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' ||
          digit == L'\u00b3');
}

// True when the UNC prefix of `name`, `root` long, names the share of named pipes ("pipe", in
// any case, on any server): a pipe is no file.
bool IsPipeShare(std::string_view name, std::size_t root) {
  if (root <= 2) return false;
  const std::size_t server_end = PartEnd(name, 2);
  const std::size_t share_end = PartEnd(name, server_end + 1);
  const auto share = ToWide(name.substr(server_end + 1, share_end - server_end - 1));
  return share && SameName(*share, L"pipe");
}

// "\\.\" and "\\?\" (the device namespace and the one that passes names to the system
// unchanged), and "\??\" (the object manager's own), with either separator; also such a prefix
// with nothing after it.
bool IsNamespacePrefix(std::string_view name) {
  const auto ends_part = [&](std::size_t at) { return at == name.size() || IsSeparator(name[at]); };
  if (name.size() >= 3 && IsSeparator(name[0]) && IsSeparator(name[1]) &&
      (name[2] == '.' || name[2] == '?') && ends_part(3)) {
    return true;
  }
  return name.size() >= 3 && IsSeparator(name[0]) && name[1] == '?' && name[2] == '?' &&
         ends_part(3);
}

int Ordinal(std::wstring_view a, std::wstring_view b) {
  // Names are far shorter than INT_MAX characters (the callers check 32767 at most).
  const int result = CompareStringOrdinal(
      a.data(), static_cast<int>(std::min<std::size_t>(a.size(), INT_MAX)), b.data(),
      static_cast<int>(std::min<std::size_t>(b.size(), INT_MAX)), TRUE);
  // 0 only for invalid arguments, which these are not.
  return result == 0 ? 0 : result - CSTR_EQUAL;
}

bool IsHighSurrogate(wchar_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(wchar_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// The length in UTF-16 units of the character at `text[i]`: 2 for a surrogate pair.
std::size_t CharacterLength(std::wstring_view text, std::size_t i) {
  return i + 1 < text.size() && IsHighSurrogate(text[i]) && IsLowSurrogate(text[i + 1]) ? 2 : 1;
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
  if (NamesDevice(name)) return true;
  const std::size_t root = RootLength(name);
  // The server and share of a UNC prefix follow the same rules; a drive letter and its colon
  // are no part.
  if (root > 2 && IsBadName(name.substr(2, root - 2), kPathSeparators)) return true;
  return IsBadName(name.substr(root), kPathSeparators);
}

bool NamesDevice(std::string_view name) {
  if (IsNamespacePrefix(name)) return true;
  const std::size_t root = RootLength(name);
  if (IsPipeShare(name, root)) return true;
  // A device is no file: the console would show a file's bytes as text, a port or printer
  // would take them where no file is. NUL alone as the last part is the null device.
  for (std::size_t from = root; from < name.size();) {
    const std::size_t end = PartEnd(name, from);
    const std::string_view part = name.substr(from, end - from);
    if (IsDeviceName(part) && !(end == name.size() && IsNullDevice(part))) return true;
    from = end + 1;
  }
  return false;
}

bool IsNullDevice(std::string_view part) {
  return part.size() == 3 && SameName(ToWide(part).value_or(std::wstring()), L"NUL");
}

std::size_t FolderLength(std::string_view name) {
  const std::size_t root = RootLength(name);
  for (std::size_t i = name.size(); i > root; --i) {
    if (IsSeparator(name[i - 1])) return i;
  }
  return root;
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return Ordinal(a, b) == 0;
}

int CompareNames(std::wstring_view a, std::wstring_view b) {
  return Ordinal(a, b);
}

bool MatchesNamePattern(std::wstring_view pattern, std::wstring_view entry) {
  if (!entry.empty() && entry.front() == L'.' && (pattern.empty() || pattern.front() != L'.')) {
    return false;
  }
  // Iterative glob match with one backtrack point for the last "*" seen, a character at a time.
  std::size_t p = 0, e = 0;
  std::size_t star = std::wstring_view::npos, star_e = 0;
  while (e < entry.size()) {
    const std::size_t e_length = CharacterLength(entry, e);
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      star_e = e;
      continue;
    }
    if (p < pattern.size()) {
      const std::size_t p_length = CharacterLength(pattern, p);
      if (pattern[p] == L'?' || SameName(pattern.substr(p, p_length), entry.substr(e, e_length))) {
        p += pattern[p] == L'?' ? 1 : p_length;
        e += e_length;
        continue;
      }
    }
    if (star == std::wstring_view::npos) return false;
    p = star + 1;
    star_e += CharacterLength(entry, star_e);
    e = star_e;
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

}  // namespace zeb::platform
