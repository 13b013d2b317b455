// The command tail as typed and the decimal separator of the user's locale, on Windows.
#include <algorithm>
#include <string>
#include <utility>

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
