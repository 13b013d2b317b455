/*
 * Turns the command's arguments into an Options, a request for help or the version, or the text of
 * a usage error. ParseCommandLine goes through the arguments once, looks each option up in
 * kKnownOptions by FindLong or FindShort, finds its value and has Apply check and store it.
 * Conflict looks at the combination only when all arguments are read, so a clash is found
 * whichever option came first. The first error ends the work and is returned, not printed.
 * SplitNames works apart from that pass, on the text of a list of names.
 */
#include "converter/batch_options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <utility>

namespace zeb::batch {

namespace {

// Files converted at once, at most: each job holds its own blocks.
constexpr int kMaxJobs = 1024;

// What Apply and ParseCommandLine tell the options by. A new one needs a row in kKnownOptions and
// a case in Apply, and its line in HelpText is written by hand.
enum class Id {
  kOutputDir,
  kSuffix,
  kRecursive,
  kJobs,
  kFilesFrom,
  kNull,
  kQuiet,
  kStdout,
  kOutputFile,
  kTimes,
  kUpdate,
  kDryRun,
  kVerbose,
  kInfo,
  kHelp,
  kVersion
};

struct KnownOption {
  std::string_view name;
  char letter;  // 0: no short form
  // True: a value must be given, in the same argument or the next. False: "--name=value" is an
  // error.
  bool value;
  Id id;
};

// Both lookups search this from the top, but the order of the rows decides nothing. A new long
// name can make a shortening ambiguous that worked before: "--output" fits two rows already,
// "--rec" only one.
constexpr std::array<KnownOption, 16> kKnownOptions = {{
    {"output-dir", 'o', true, Id::kOutputDir},
    {"suffix", 's', true, Id::kSuffix},
    {"recursive", 'r', false, Id::kRecursive},
    {"jobs", 'j', true, Id::kJobs},
    {"files-from", 0, true, Id::kFilesFrom},
    {"null", '0', false, Id::kNull},
    {"quiet", 'q', false, Id::kQuiet},
    {"stdout", 'c', false, Id::kStdout},
    {"output-file", 0, true, Id::kOutputFile},
    {"times", 't', false, Id::kTimes},
    {"update", 'u', false, Id::kUpdate},
    {"dry-run", 'n', false, Id::kDryRun},
    {"verbose", 'v', false, Id::kVerbose},
    {"info", 0, false, Id::kInfo},
    {"help", 0, false, Id::kHelp},
    {"version", 0, false, Id::kVersion},
}};

// A result that carries only the error: the options read so far are dropped with the caller's own
// line.
CommandLine UsageError(std::string error) {
  CommandLine line;
  line.what = CommandLine::What::kUsageError;
  line.error = std::move(error);
  return line;
}

// The long option `name` stands for: itself, or the one option it begins. Null when none or
// more than one.
const KnownOption* FindLong(std::string_view name, bool& ambiguous) {
  const KnownOption* found = nullptr;
  ambiguous = false;
  for (const KnownOption& known : kKnownOptions) {
    // A whole name wins at once, even over a longer one that it begins. `ambiguous` may be set by
    // then, but is read only when the result is null.
    if (known.name == name) return &known;
    if (known.name.starts_with(name)) {
      // The second name that fits sets this, and further ones keep it set, as `found` is not
      // cleared. "--ver" fits both verbose and version and is refused; "--verb" fits one.
      ambiguous = found != nullptr;
      found = &known;
    }
  }
  return ambiguous ? nullptr : found;
}

const KnownOption* FindShort(char letter) {
  for (const KnownOption& known : kKnownOptions) {
    // Rows without a short form hold 0, so a zero letter must match none of them. The '0' of
    // --null is the digit, a different character.
    if (known.letter == letter && letter != 0) return &known;
  }
  return nullptr;
}

// Takes the option's value into `options`; a text of what is wrong with it, or empty.
std::string Apply(const KnownOption& known, std::string_view value, Options& options) {
  switch (known.id) {
    case Id::kOutputDir:
      // An empty output_dir means "beside each input" in Options, so storing this value would
      // silently undo the option.
      if (value.empty()) return "the output folder is empty";
      options.output_dir = value;
      break;
    case Id::kSuffix:
      // The suffix becomes part of the output's last part, where a '/' would point into another
      // folder. An empty suffix is accepted.
      if (value.find('/') != std::string_view::npos) return "a suffix holds no '/'";
      options.suffix = value;
      break;
    case Id::kJobs: {
      int jobs = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), jobs);
      // The whole value must be the number: "4x" stops before its end, an empty value or one too
      // large for an int sets `ec`, and "0" or "-3" is read but falls below 1. The 0 that stands
      // for the default can thus not be given by hand.
      if (ec != std::errc{} || end != value.data() + value.size() || jobs < 1 || jobs > kMaxJobs) {
        return "the jobs are a number from 1 to " + std::to_string(kMaxJobs);
      }
      options.jobs = jobs;
      break;
    }
    case Id::kFilesFrom:
      options.files_from = std::string(value);
      break;
    case Id::kRecursive:
      options.recursive = true;
      break;
    case Id::kNull:
      options.null = true;
      break;
    case Id::kQuiet:
      options.quiet = true;
      break;
    case Id::kStdout:
      options.to_stdout = true;
      break;
    case Id::kOutputFile:
      if (value.empty()) return "the output file's name is empty";
      options.output_file = std::string(value);
      break;
    case Id::kTimes:
      options.times = true;
      break;
    case Id::kUpdate:
      options.update = true;
      break;
    case Id::kDryRun:
      options.dry_run = true;
      break;
    case Id::kVerbose:
      options.verbose = true;
      break;
    case Id::kInfo:
      options.info = true;
      break;
    // Nothing to store: ParseCommandLine returns on these two before it calls Apply.
    case Id::kHelp:
    case Id::kVersion:
      break;
  }
  return {};
}

// What is wrong with the options taken together, or empty.
std::string Conflict(const Options& o) {
  const bool from_stdin =
      std::find(o.names.begin(), o.names.end(), kStandardStream) != o.names.end();
  // The first broken row is the one told, so the order matters. --output-file with --files-from
  // and no NAME breaks two rows, and the one naming --files-from stands above the count of names.
  // An unset optional compares unequal to "-", so those rows need no check of their own.
  const std::pair<bool, const char*> rules[] = {
      {o.to_stdout && !o.output_dir.empty(), "-c (--stdout) cannot go with -o (--output-dir)"},
      {o.to_stdout && o.times, "-c (--stdout) cannot go with -t (--times)"},
      {o.to_stdout && o.update, "-c (--stdout) cannot go with -u (--update)"},
      {o.to_stdout && o.output_file.has_value(), "-c (--stdout) cannot go with --output-file"},
      {o.output_file && o.recursive, "--output-file cannot go with -r (--recursive)"},
      {o.output_file && o.files_from.has_value(), "--output-file cannot go with --files-from"},
      {o.output_file && !o.output_dir.empty(), "--output-file cannot go with -o (--output-dir)"},
      {o.output_file && o.names.size() != 1, "--output-file takes exactly one NAME"},
      {o.output_file == kStandardStream && (o.times || o.update),
       "--output-file=- cannot go with -t (--times) or -u (--update)"},
      {o.dry_run && o.info, "-n (--dry-run) cannot go with --info"},
      {o.info && (o.to_stdout || o.output_file || o.times || o.update),
       "--info cannot go with -c, --output-file, -t or -u"},
      {from_stdin && o.files_from == kStandardStream,
       "'-' as a NAME cannot go with --files-from=-: both read standard input"},
      {from_stdin && (o.times || o.update),
       "'-' as a NAME cannot go with -t (--times) or -u (--update)"},
  };
  for (const auto& [broken, text] : rules) {
    if (broken) return text;
  }
  return {};
}

}  // namespace

CommandLine ParseCommandLine(std::vector<std::string> args) {
  CommandLine line;
  Options& options = line.options;
  options.names.reserve(args.size());
  bool names_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" and an empty argument are too short for an option and count as names, as does
    // everything after "--".
    if (names_only || arg.size() < 2 || arg[0] != '-') {
      // The move leaves `arg` looking at a string that was given away, so it must not be used
      // after this.
      options.names.push_back(std::move(args[i]));  // each name kept once
      continue;
    }
    if (arg == "--") {
      names_only = true;
      continue;
    }
    // One option, or a group of short ones, each with its value.
    std::string_view rest = arg.substr(1);
    while (!rest.empty()) {
      const KnownOption* known = nullptr;
      std::string_view shown;
      std::optional<std::string_view> value;
      // Tested on the whole argument, not on `rest`: a long option is handled in one pass, while a
      // short group comes round once for each letter.
      if (arg[1] == '-') {
        const std::string_view body = arg.substr(2);
        const std::size_t equals = body.find('=');
        shown = body.substr(0, equals);
        bool ambiguous = false;
        known = FindLong(shown, ambiguous);
        if (known == nullptr) {
          return UsageError((ambiguous ? "option '--" : "unrecognized option '--") +
                            std::string(shown) + (ambiguous ? "' is ambiguous" : "'"));
        }
        // Only the first '=' divides: "--suffix=a=b" has the value "a=b". "--suffix=" has an empty
        // value, not a missing one, so the next argument is left alone.
        if (equals != std::string_view::npos) {
          if (!known->value) {
            return UsageError("option '--" + std::string(known->name) + "' takes no value");
          }
          value = body.substr(equals + 1);
        }
        rest = {};
      } else {
        known = FindShort(rest[0]);
        if (known == nullptr)
          return UsageError("invalid option -- '" + std::string(1, rest[0]) + "'");
        rest.remove_prefix(1);
        // What follows a letter that takes a value is that value, not more letters: "-rj4" sets
        // recursive, then jobs to 4, while "-jr4" fails on the value "r4".
        if (known->value && !rest.empty()) {
          value = rest;
          rest = {};
        }
      }
      if (known->id == Id::kHelp) line.what = CommandLine::What::kHelp;
      if (known->id == Id::kVersion) line.what = CommandLine::What::kVersion;
      // Returns before a value is sought or Conflict runs, so --help works beside options that
      // clash and without a NAME.
      if (line.what != CommandLine::What::kRun) return line;
      if (known->value && !value) {
        if (i + 1 == args.size()) {
          return UsageError("option '" + std::string(arg) + "' needs a value");
        }
        // Taken whatever it looks like, even "--" or "-r", and skipped by the loop since `i` moves
        // on.
        value = args[++i];
      }
      if (std::string error = Apply(*known, value.value_or(""), options); !error.empty()) {
        return UsageError(std::move(error));
      }
    }
  }
  // With --files-from the names may all come from that file, so none is needed here.
  if (options.names.empty() && !options.files_from) return UsageError("no NAME given");
  if (std::string error = Conflict(options); !error.empty()) return UsageError(std::move(error));
  return line;
}

std::vector<std::string> SplitNames(const std::string& text, bool null, bool drop_cr) {
  std::vector<std::string> names;
  const char end = null ? '\0' : '\n';
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t to = text.find(end, from);
    // The last name needs no line end.
    if (to == std::string::npos) to = text.size();
    std::size_t last = to;
    // Only a CR before a real LF goes; one at the very end of the text stays. Testing `last >
    // from` keeps the look back inside this line. With `drop_cr`, "a\r\n\r\nb" gives "a" and "b":
    // the middle line is empty once its CR is gone.
    if (!null && drop_cr && to < text.size() && last > from && text[last - 1] == '\r') --last;
    if (last > from) names.push_back(text.substr(from, last - from));
    from = to + 1;
  }
  return names;
}

// The default suffix and the exit statuses are spelled out in this text, so a change to
// Options::suffix or to a status has to be repeated here.
std::string HelpText() {
  return "Usage: zeb-batch [OPTION]... NAME...\n"
         "Convert each named file: every TAB becomes '|', every CR becomes CR LF, every other\n"
         "byte is unchanged. Each output is either its old file or the whole new one.\n"
         "\n"
         "  -o, --output-dir=DIR   outputs under DIR (folders made as needed); for a named\n"
         "                         folder the paths below it are kept, for a named file its\n"
         "                         base name is used\n"
         "  -s, --suffix=SUFFIX    the output's ending (default .txt): a name ending in .zeb\n"
         "                         (any case) has that ending replaced, any other name gets\n"
         "                         SUFFIX added\n"
         "  -r, --recursive        a NAME that is a folder stands for every file under it\n"
         "                         whose name ends in .zeb (any case)\n"
         "  -j, --jobs=N           files converted at once (default: the processors this\n"
         "                         process may use)\n"
         "      --files-from=FILE  names from FILE, one a line (- is standard input)\n"
         "  -0, --null             those names end in NUL instead\n"
         "  -q, --quiet            no progress\n"
         "  -c, --stdout           write the conversions to standard output, one after\n"
         "                         the other, and change no file\n"
         "      --output-file=FILE\n"
         "                         the output's name for the one NAME given (- is\n"
         "                         standard output)\n"
         "  -t, --times            give each output its input's modification and access\n"
         "                         times\n"
         "  -u, --update           skip an input whose output is there and not older\n"
         "  -n, --dry-run          change nothing: list each input with the output it\n"
         "                         would get, and name the failures known beforehand\n"
         "  -v, --verbose          a line for each converted file, a summary at the end\n"
         "      --info             for each NAME a line of counts, TAB-separated: bytes,\n"
         "                         records ended by a lone CR, CR LF pairs, lone LFs,\n"
         "                         TABs, NULs, whether the last record is unterminated\n"
         "      --help             show this help and exit\n"
         "      --version          show the version and exit\n"
         "\n"
         "A NAME of - is standard input, converted to standard output: the only way a\n"
         "pipe or a FIFO is read. Converted data is never written to a terminal.\n"
         "\n"
         "Exit status: 0 when no file failed (one skipped by -u is no failure), 1 when\n"
         "any did, 2 for a wrong command line; 128 + the signal's number when SIGINT,\n"
         "SIGTERM or SIGHUP stopped it.\n";
}

std::string VersionText() {
  // ZEB_VERSION has to be a string literal, as it is joined to its neighbours when compiled.
  return "zeb-batch " ZEB_VERSION "\n";
}

}  // namespace zeb::batch
