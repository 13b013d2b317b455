// The command tail as typed and the decimal separator of the user's locale, on Windows.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "platform/windows/internal.h"
#include "platform/windows/wide.h"
#include "platform/windows/win.h"

namespace zeb::platform {

namespace windows {

std::wstring_view TailAfterProgramName(std::wstring_view line) {
  // The program's name: quotes group and are no part of it, a blank or TAB outside them ends
  // it, a backslash is nothing special.
  std::size_t i = 0;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    if (line[i] == L'"') {
      quoted = !quoted;
    } else if (!quoted && (line[i] == L' ' || line[i] == L'\t')) {
      break;
    }
  }
  while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
  return line.substr(i);
}

std::vector<std::wstring> SplitArguments(std::wstring_view line) {
  const std::wstring_view tail = TailAfterProgramName(line);
  std::vector<std::wstring> args;
  std::wstring arg;
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < tail.size();) {
    const wchar_t c = tail[i];
    if (!quoted && (c == L' ' || c == L'\t')) {
      if (in_arg) args.push_back(std::move(arg));
      arg.clear();
      in_arg = false;
      ++i;
      continue;
    }
    in_arg = true;
    if (c == L'\\') {
      std::size_t count = 0;
      while (i < tail.size() && tail[i] == L'\\') ++count, ++i;
      if (i < tail.size() && tail[i] == L'"') {
        arg.append(count / 2, L'\\');
        if (count % 2 == 1) {
          arg += L'"';  // an escaped quote
          ++i;
        }
      } else {
        arg.append(count, L'\\');  // no quote follows: each one stands for itself
      }
      continue;
    }
    if (c == L'"') {
      if (quoted && i + 1 < tail.size() && tail[i + 1] == L'"') {
        arg += L'"';  // "" inside quotes is one quote
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    arg += c;
    ++i;
  }
  if (in_arg) args.push_back(std::move(arg));
  return args;
}

}  // namespace windows

namespace sys {

std::string DecimalSeparator() {
  wchar_t buffer[8];
  const int n = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, buffer, 8);
  // n counts the closing zero; a locale without a separator gets the full stop.
  if (n <= 1) return ".";
  return ToUtf8(std::wstring_view(buffer, static_cast<std::size_t>(n - 1)));
}

}  // namespace sys

}  // namespace zeb::platform
