// The byte-at-a-time conversion the mapping test compares with, for the Windows build, which
// does not build the POSIX test support it otherwise comes from.
#include <string>
#include <string_view>

namespace zeb::test {

std::string ReferenceConvert(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  for (char c : in) {
    if (c == '\t') {
      out += '|';
    } else if (c == '\r') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zeb::test
