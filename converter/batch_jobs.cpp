#include "converter/batch_jobs.h"

#include <algorithm>
#include <map>
#include <utility>

#include "platform/batch.h"

namespace zeb::batch {

namespace {

namespace pb = platform::batch;
using Places = pb::Places;

constexpr std::string_view kInputEnding = ".zeb";
constexpr std::size_t kNamesBlock = 64 * 1024;  // the names' memory is taken this much at once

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
  Lister(const Options& options, bool sizes, pb::Places& places, Names& kept, Listed& out)
      : options_(options), sizes_(sizes), places_(places), kept_(kept), out_(out) {}

  void Name(std::string name) {
    if (pb::StopSignal() != 0) return;
    out_.Checking();
    if (name == kStandardStream) {
      Job job;
      job.Name(kept_, name, {});
      job.from_stdin = true;
      out_.Add(std::move(job));
      return;
    }
    // Looked at in its folder, held for the run, where the job opens it too; a link, anything
    // but a file or a folder, and a name that cannot be looked at so go by the name.
    const auto [folder, base] = Split(name);
    if (!base.empty() && base != "." && base != ".." && Join(folder, base) == name) {
      const Places::Index in = places().AddPath(folder, false, false, false);
      pb::Found found;
      if (!places().Look(in, base, found)) {
        if (found.kind == pb::Kind::kRegular) return File(name, found.size, in, found.identity);
        if (found.kind == pb::Kind::kFolder) {
          if (!options_.recursive) return Refuse(name, pb::ProblemText({pb::Reason::kFolder, 0}));
          return Tree(places().AddListed(in, base, found.identity));
        }
      }
    }
    const pb::Look look = pb::LookAt(name, true);
    if (look.kind != pb::Kind::kFolder) return File(name, look.size);
    if (!options_.recursive) return Refuse(name, pb::ProblemText({pb::Reason::kFolder, 0}));
    Tree(places().AddPath(name, false, false, false));
  }

 private:
  pb::Places& places() { return places_; }

  // The folder that -o names, made once and held for the run.
  // A dry run makes none of it.
  Places::Index OutputRoot() {
    return places().AddPath(options_.output_dir, true, !options_.dry_run, true);
  }

  // A file given by its name: its output beside it, or in the -o folder. `in`: the folder it
  // was found in as `identity`, where it is opened.
  void File(const std::string& input, std::int64_t size, Places::Index in = Places::kNone,
            const pb::Identity& identity = {}) {
    const auto [folder, base] = Split(input);
    Job job;
    job.listed_in = in;
    job.identity = identity;
    job.folder =
        options_.output_dir.empty() ? places().AddPath(folder, true, false, false) : OutputRoot();
    Add(std::move(job), input, base, size);
  }

  // The job of `input`, named `base` in its folder, with its output in job.folder. Two jobs with
  // one output are the plan's to judge (the same input twice, or another input).
  void Add(Job job, std::string_view input, std::string_view base, std::int64_t size) {
    job.Name(kept_, input, OutputBase(base, options_.suffix));
    job.size = sizes_ ? size : 0;
    out_.Add(std::move(job));
  }

  // The output folder for the subfolder `name` of the folder whose outputs go to `parent`.
  Places::Index Below(Places::Index parent, const std::string& name) {
    const auto [at, added] = below_.try_emplace({parent, name}, Places::kNone);
    if (added) at->second = places().AddBelow(parent, name);
    return at->second;
  }

  // One folder of a tree being listed: its place, where its outputs go, and its entries.
  struct Level {
    Places::Index folder, out;
    std::vector<pb::Found> entries;
    std::size_t next = 0;
  };

  // Lists `folder` onto `levels`, its entries in byte order of their names (the same every run).
  void Enter(std::vector<Level>& levels, Places::Index folder, Places::Index out) {
    std::vector<pb::Found> entries;
    if (const auto problem = places().List(folder, entries)) {
      return Refuse(places().Name(folder), pb::ProblemText(*problem));
    }
    std::sort(entries.begin(), entries.end(),
              [](const pb::Found& a, const pb::Found& b) { return a.name < b.name; });
    levels.push_back({folder, out, std::move(entries)});
  }

  // The files under the given folder `top`: every file ending in .zeb, in every folder, each
  // folder entered by descriptor from its parent's; a link is not followed.
  void Tree(Places::Index root) {
    std::vector<Level> levels;
    Enter(levels, root, options_.output_dir.empty() ? root : OutputRoot());
    while (!levels.empty()) {
      if (pb::StopSignal() != 0) return;
      out_.Checking();
      Level& level = levels.back();
      if (level.next == level.entries.size()) {
        levels.pop_back();
        continue;
      }
      pb::Found& entry = level.entries[level.next++];
      if (entry.kind == pb::Kind::kFolder) {
        const Places::Index sub = places().AddListed(level.folder, entry.name, entry.identity);
        const Places::Index out = options_.output_dir.empty() ? sub : Below(level.out, entry.name);
        Enter(levels, sub, out);  // `level` is gone after this
      } else if (entry.kind == pb::Kind::kRegular && EndsInZeb(entry.name)) {
        Job job;
        job.listed_in = level.folder;
        job.identity = entry.identity;
        job.folder = level.out;
        job.listed = true;
        const std::string name = std::move(entry.name);  // let go once the job has a copy
        Add(std::move(job), name, name, entry.size);
      }
    }
  }

  void Refuse(const std::string& name, std::string reason) {
    out_.Refuse({name, std::move(reason)});
  }

  const Options& options_;
  const bool sizes_;
  pb::Places& places_;
  Names& kept_;
  Listed& out_;
  std::map<std::pair<Places::Index, std::string>, Places::Index> below_;
};

// The bytes that `length` takes in Names.
std::size_t LengthSize(std::size_t length) {
  std::size_t size = 1;
  for (; length >= 0x80; length >>= 7) ++size;
  return size;
}

char* PutLength(char* at, std::size_t length) {
  for (; length >= 0x80; length >>= 7) *at++ = static_cast<char>(0x80 | (length & 0x7f));
  *at++ = static_cast<char>(length);
  return at;
}

// Reads the length at `at`, moving `at` past it.
std::size_t TakeLength(const char*& at) {
  std::size_t length = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    length |= std::size_t{byte & 0x7fu} << shift;
    if (byte < 0x80) return length;
  }
}

}  // namespace

const char* Names::Keep(std::string_view first, std::string_view second) {
  const std::size_t size =
      LengthSize(first.size()) + LengthSize(second.size()) + first.size() + second.size();
  if (size > left_) {
    // What is left of the block is let go; a long name has a block of its own.
    auto block = std::make_unique<char[]>(std::max(size, kNamesBlock));
    left_ = std::max(size, kNamesBlock);
    next_ = block.get();
    blocks_.push_back(std::move(block));
  }
  char* const kept = next_;
  char* at = PutLength(PutLength(kept, first.size()), second.size());
  std::copy(second.begin(), second.end(), std::copy(first.begin(), first.end(), at));
  next_ += size;
  left_ -= size;
  return kept;
}

std::string_view Job::input() const {
  if (names_ == nullptr) return {};
  const char* at = names_;
  const std::size_t input = TakeLength(at);
  TakeLength(at);
  return {at, input};
}

std::string_view Job::base() const {
  if (names_ == nullptr) return {};
  const char* at = names_;
  const std::size_t input = TakeLength(at);
  const std::size_t base = TakeLength(at);
  return {at + input, base};
}

std::string_view ListedName(const Job& job) {
  const std::string_view input = job.input();
  if (job.listed) return input;
  const std::size_t slash = input.find_last_of(pb::PathSeparators());
  return input.substr(slash == std::string_view::npos ? 0 : slash + 1);
}

std::string InputName(const Work& work, const Job& job) {
  if (job.from_stdin) return "standard input";
  return job.listed ? Join(work.places->Name(job.listed_in), job.input())
                    : std::string(job.input());
}

std::string OutputName(const Work& work, const Job& job) {
  if (job.to_stdout) return "standard output";
  return Join(work.places->Name(job.folder), job.base());
}

std::string OutputBase(std::string_view base, std::string_view suffix) {
  std::string out(base);
  if (EndsInZeb(base)) out.resize(base.size() - kInputEnding.size());
  out += suffix;
  return out;
}

const Job* Collected::Add(Job job) {
  work_.bytes += job.size;
  return &work_.jobs.emplace_back(std::move(job));
}

std::size_t ListNames(const Options& options, std::vector<std::string> names, bool sizes,
                      pb::Places& places, Names& kept, Listed& out) {
  Lister lister(options, sizes, places, kept, out);
  // Taken from the back, each name let go once its job has a copy: the list's memory shrinks
  // as the jobs' grows.
  std::reverse(names.begin(), names.end());
  while (!names.empty()) {
    if (pb::StopSignal() != 0) return names.size();
    lister.Name(std::move(names.back()));
    names.pop_back();
    if (names.size() < names.capacity() / 2) names.shrink_to_fit();
  }
  return 0;
}

Work ListWork(const Options& options, std::vector<std::string> names, bool sizes) {
  Work work;
  Collected collected(work);
  ListNames(options, std::move(names), sizes, *work.places, work.names, collected);
  return work;
}

}  // namespace zeb::batch
