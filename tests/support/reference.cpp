/*
 * Maps each byte on its own, so "a\t\r\n" gives "a|\r\n\n": a line feed is copied even after a
 * carriage return.
 */
#include "tests/support/reference.h"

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
