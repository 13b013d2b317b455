#include "converter/batch_jobs.h"

#include <algorithm>
#include <set>

#include "platform/batch.h"

namespace zeb::batch {

namespace {

namespace pb = platform::batch;

constexpr std::string_view kInputEnding = ".zeb";

bool EndsInZeb(std::string_view name) {
  if (name.size() < kInputEnding.size()) return false;
  const std::string_view end = name.substr(name.size() - kInputEnding.size());
  for (std::size_t i = 0; i < end.size(); ++i) {
    char c = end[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kInputEnding[i]) return false;
  }
  return true;
}

// `folder` and `name` joined by one "/"; either alone when the other is empty.
std::string Join(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (name.empty()) return std::string(folder);
  std::string joined(folder);
  if (pb::PathSeparators().find(joined.back()) == std::string_view::npos) joined += '/';
  joined += name;
  return joined;
}

// The folder part of `path` ("" when it has none; the root, "/" or "C:\\", with its separator)
// and its last part.
std::pair<std::string, std::string> Split(std::string_view path) {
  const std::size_t slash = path.find_last_of(pb::PathSeparators());
  if (slash == std::string_view::npos) return {"", std::string(path)};
  const bool root = slash == 0 || path[slash - 1] == ':';
  return {std::string(path.substr(0, root ? slash + 1 : slash)),
          std::string(path.substr(slash + 1))};
}

class Lister {
 public:
  Lister(const Options& options, bool sizes) : options_(options), sizes_(sizes) {}

  void Name(const std::string& name) {
    if (pb::StopSignal() != 0) return;
    const pb::Look look = pb::LookAt(name, true);
    if (look.kind != pb::Kind::kFolder) return File(name, "", look.size);
    if (!options_.recursive) return Refuse(name, pb::ProblemText({pb::Reason::kFolder, 0}));
    Walk(name, "");
  }

  Work Take() { return std::move(work_); }

 private:
  // A file to convert: `input` named as given (or under a given folder, at `below` there).
  void File(const std::string& input, std::string_view below, std::int64_t size) {
    auto [folder, base] = Split(below.empty() ? std::string_view(input) : below);
    Job job;
    job.input = input;
    if (options_.output_dir.empty()) {
      job.folder = Split(input).first;
    } else {
      job.folder = below.empty() ? options_.output_dir : Join(options_.output_dir, folder);
      job.make_folder = true;
    }
    job.base = OutputBase(base, options_.suffix);
    job.output = Join(job.folder, job.base);
    if (!outputs_.insert(job.output).second) {
      return Refuse(input, pb::ProblemText({pb::Reason::kSameOutput, 0}));
    }
    job.size = sizes_ ? size : 0;
    work_.bytes += job.size;
    work_.jobs.push_back(std::move(job));
  }

  // The files under the given folder `top`, at `below` there: every file ending in .zeb, in
  // every folder; a link is not followed.
  void Walk(const std::string& top, const std::string& below) {
    const std::string folder = Join(top, below);
    std::vector<pb::Entry> entries;
    if (const auto problem = pb::ReadFolder(folder, entries)) {
      return Refuse(folder, pb::ProblemText(*problem));
    }
    // In byte order of the names, the same every run.
    std::sort(entries.begin(), entries.end(),
              [](const pb::Entry& a, const pb::Entry& b) { return a.name < b.name; });
    for (const pb::Entry& entry : entries) {
      if (pb::StopSignal() != 0) return;
      const std::string path = Join(below, entry.name);
      if (entry.kind == pb::Kind::kFolder) {
        Walk(top, path);
      } else if (entry.kind == pb::Kind::kRegular && EndsInZeb(entry.name)) {
        const std::string input = Join(top, path);
        File(input, path, sizes_ ? pb::LookAt(input, false).size : 0);
      }
    }
  }

  void Refuse(const std::string& name, std::string reason) {
    work_.refused.push_back({name, std::move(reason)});
  }

  const Options& options_;
  const bool sizes_;
  Work work_;
  std::set<std::string> outputs_;
};

}  // namespace

std::string InputName(const Job& job) {
  return job.from_stdin ? "standard input" : job.input;
}

std::string OutputName(const Job& job) {
  return job.to_stdout ? "standard output" : job.output;
}

std::string OutputBase(std::string_view base, std::string_view suffix) {
  std::string out(base);
  if (EndsInZeb(base)) out.resize(base.size() - kInputEnding.size());
  out += suffix;
  return out;
}

Work ListWork(const Options& options, const std::vector<std::string>& names, bool sizes) {
  Lister lister(options, sizes);
  for (const std::string& name : names) lister.Name(name);
  return lister.Take();
}

}  // namespace zeb::batch
