// The new file of an output of zeb-batch on POSIX: made unnamed in the output's folder where the
// file system can (O_TMPFILE), so that nothing is left of it when the process is killed, else
// under a hidden name of its own; and named once it is whole.
#pragma once

#include <string>
#include <string_view>

namespace zeb::platform::posix {

// A name of its own for the new file of output `base`: hidden, ending in neither ".zeb" nor
// the output's suffix, and short enough for any file system. The run's random prefix (taken
// once) and a count.
std::string TemporaryName(std::string_view base);

// Creates the new file of output `base` in the folder `at`, for its owner only, open for
// writing: unnamed (`unnamed` set) where the file system can, else under a name of its own kept
// in `temporary`. The descriptor, or -1 with the error number in `error`.
int CreateNewFile(int at, std::string_view base, bool& unnamed, std::string& temporary, int& error);

// Names the unnamed new file on `fd` in the folder `at`: `base`, the output's own name, unless
// `replaces` (`named_output` set; EEXIST when taken), else a name of its own, kept in
// `temporary`, to be renamed over the old output (a link never replaces a name). 0, or the
// error number.
int NameNewFile(int fd, int at, const std::string& base, bool replaces, std::string& temporary,
                bool& named_output);

}  // namespace zeb::platform::posix
