// The conversion of a text one byte at a time: the reference every faster path is checked
// with. No system call, so the tests of every system share it.
#pragma once

#include <string>
#include <string_view>

namespace zeb::test {

std::string ReferenceConvert(std::string_view in);

}  // namespace zeb::test
