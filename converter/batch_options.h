// zeb-batch's command line: its options and names, as the system passes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeb::batch {

struct Options {
  std::string output_dir;  // empty: each output beside its input
  std::string suffix = ".txt";
  bool recursive = false;
  int jobs = 0;  // 0: as many as there are processors
  std::optional<std::string> files_from;
  bool null = false;
  bool quiet = false;
  bool to_stdout = false;                  // -c: every output is standard output
  std::optional<std::string> output_file;  // the one output's name ("-": standard output)
  bool times = false;                      // -t: outputs get the input's times
  bool update = false;                     // -u: an output not older than its input is kept
  bool dry_run = false;                    // -n: lists what would be done, does nothing
  bool verbose = false;                    // -v: a line per converted file and a summary
  bool info = false;                       // --info: counts of each input, nothing converted
  std::vector<std::string> names;          // in the order given
};

// The name that stands for standard input (as an input) and standard output (as an output).
inline constexpr std::string_view kStandardStream = "-";

struct CommandLine {
  enum class What { kRun, kHelp, kVersion, kUsageError };
  What what = What::kRun;
  Options options;
  std::string error;  // for kUsageError: what was wrong, without the program's name
};

// Reads the arguments after the program's name. Options may come anywhere before "--"; each
// long option may be shortened to any part of it that names no other; short options may be
// grouped ("-rq"), with a value in the same argument or the next ("-j4", "-j 4"). A name is
// taken as it is, any bytes. The arguments are read in order: --help, --version or a wrong
// option ends the reading where it stands; options that cannot go together are a usage error.
CommandLine ParseCommandLine(std::vector<std::string> args);

// The names of a --files-from file: one a line (or ended by NUL with `null`), every byte but the
// line end kept, except a CR right before a line's LF with `drop_cr`; an empty one is no name.
std::vector<std::string> SplitNames(const std::string& text, bool null, bool drop_cr);

// The text of --help.
std::string HelpText();
// The text of --version.
std::string VersionText();

}  // namespace zeb::batch
