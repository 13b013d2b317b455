// What the run takes from its surroundings: the command tail as typed and the decimal
// separator of the locale.
#include <clocale>
#include <string>

#include "platform/system.h"

namespace zeb::platform {

namespace posix {

// The words after the program's name, one blank between each two: the shell has taken the
// blanks the user typed.
std::string CommandTail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

}  // namespace posix

namespace sys {

std::string DecimalSeparator() {
  if (std::setlocale(LC_NUMERIC, "") == nullptr) return ".";
  const lconv* conventions = std::localeconv();
  if (conventions == nullptr || conventions->decimal_point == nullptr ||
      conventions->decimal_point[0] == '\0') {
    return ".";
  }
  return conventions->decimal_point;
}

}  // namespace sys

}  // namespace zeb::platform
