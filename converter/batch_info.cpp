#include "converter/batch_info.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "converter/batch_jobs.h"
#include "converter/batch_plan.h"
#include "converter/batch_progress.h"
#include "converter/sizes.h"
#include "platform/batch.h"

namespace zeb::batch {

namespace {

namespace pb = platform::batch;

constexpr unsigned char kCr = 13, kLf = 10, kTab = 9;

// The five counts of `size` bytes a byte at a time; a pair is a CR at i and an LF at i + 1 < size.
void CountScalar(const unsigned char* p, std::size_t size, Counts& c) {
  for (std::size_t i = 0; i < size; ++i) {
    c.cr += p[i] == kCr;
    c.lf += p[i] == kLf;
    c.tab += p[i] == kTab;
    c.nul += p[i] == 0;
    if (i + 1 < size) c.crlf += p[i] == kCr && p[i + 1] == kLf;
  }
}

#if defined(__GNUC__)
// Sixteen bytes at a time in lanes of 8-bit counters, added up before they can overflow: the
// compiler makes it the processor's vector instructions (SSE2, NEON, ...), or words elsewhere.
using Lanes = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kLaneBytes = sizeof(Lanes);
constexpr std::size_t kMaxRounds = 255;  // an 8-bit counter's most

std::int64_t Sum(Lanes lanes) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < kLaneBytes; ++i) sum += lanes[i];
  return sum;
}

// Counts what lies before the last kLaneBytes + 1 bytes (each round reads one byte ahead for the
// pairs), and returns how many bytes it counted.
std::size_t CountLanes(const unsigned char* p, std::size_t size, Counts& c) {
  if (size <= kLaneBytes) return 0;
  const std::size_t rounds = (size - 1) / kLaneBytes;
  const Lanes nul = {}, cr = nul + kCr, lf = nul + kLf, tab = nul + kTab;
  std::size_t done = 0;
  for (std::size_t left = rounds; left > 0;) {
    const std::size_t now = left < kMaxRounds ? left : kMaxRounds;
    Lanes n_cr = {}, n_lf = {}, n_tab = {}, n_nul = {}, n_pair = {};
    for (std::size_t r = 0; r < now; ++r, done += kLaneBytes) {
      Lanes v, next;
      std::memcpy(&v, p + done, kLaneBytes);
      std::memcpy(&next, p + done + 1, kLaneBytes);
      // A comparison gives -1 in each lane that matches: subtracting it counts one.
      const auto is_cr = v == cr;
      n_cr -= reinterpret_cast<const Lanes&>(is_cr);
      const auto is_lf = v == lf;
      n_lf -= reinterpret_cast<const Lanes&>(is_lf);
      const auto is_tab = v == tab;
      n_tab -= reinterpret_cast<const Lanes&>(is_tab);
      const auto is_nul = v == nul;
      n_nul -= reinterpret_cast<const Lanes&>(is_nul);
      const auto pair = is_cr & (next == lf);
      n_pair -= reinterpret_cast<const Lanes&>(pair);
    }
    c.cr += Sum(n_cr);
    c.lf += Sum(n_lf);
    c.tab += Sum(n_tab);
    c.nul += Sum(n_nul);
    c.crlf += Sum(n_pair);
    left -= now;
  }
  return done;
}
#else
std::size_t CountLanes(const unsigned char*, std::size_t, Counts&) {
  return 0;
}
#endif

// One job's block of input.
struct Block {
  struct Free {
    void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t{kPage}); }
  };
  std::unique_ptr<unsigned char[], Free> data{
      new (std::align_val_t{kPage}) unsigned char[kBlockSize]};
};

// Counts the whole of `input` into `counts`; 0, or the error number of the read that failed.
// A file is read to the length taken at its open and no further.
std::optional<pb::Problem> CountInput(const pb::Input& input, bool stream, Block& block,
                                      Counts& counts) {
  const std::int64_t length = input.length();
  for (std::int64_t offset = 0; stream || offset < length;) {
    const auto size = stream ? kBlockSize
                             : static_cast<std::size_t>(std::min(
                                   static_cast<std::int64_t>(kBlockSize), length - offset));
    const pb::Input::Read read = stream ? input.ReadStream(block.data.get(), size)
                                        : input.ReadAt(block.data.get(), size, offset);
    CountBlock(block.data.get(), read.bytes, counts);
    offset += static_cast<std::int64_t>(read.bytes);
    if (read.problem) return read.problem;
    if (stream && read.bytes == 0) return std::nullopt;
    if (pb::StopSignal() != 0) return std::nullopt;
  }
  return std::nullopt;
}

void Fail(const std::string& name, const pb::Problem& problem) {
  (void)pb::WriteError("zeb-batch: " + ShownName(name) + ": " + pb::ProblemText(problem) + "\n");
}

}  // namespace

void CountBlock(const unsigned char* data, std::size_t size, Counts& counts) {
  if (size == 0) return;
  if (counts.bytes > 0 && counts.last == kCr && data[0] == kLf) ++counts.crlf;
  const std::size_t done = CountLanes(data, size, counts);
  // The rest a byte at a time (the lanes have paired their last byte with the next already).
  CountScalar(data + done, size - done, counts);
  counts.bytes += static_cast<std::int64_t>(size);
  counts.last = data[size - 1];
}

std::string InfoHeader() {
  return "bytes\tlone_cr\tcrlf\tlone_lf\ttab\tnul\tunterminated\tname\n";
}

std::string InfoLine(const Counts& c, const std::string& name) {
  const bool unterminated = c.bytes > 0 && c.last != kCr;
  std::string line;
  for (const std::int64_t n : {c.bytes, c.cr - c.crlf, c.crlf, c.lf - c.crlf, c.tab, c.nul}) {
    line += std::to_string(n) + "\t";
  }
  // ShownName() shows a TAB and a line end as "?", as every control.
  return line + (unterminated ? "yes" : "no") + "\t" + ShownName(name) + "\n";
}

int RunInfo(const Options& options, const std::vector<std::string>& names) {
  int status = 0;
  if (!pb::WriteOutput(InfoHeader())) {
    (void)pb::WriteError("zeb-batch: standard output: the counts could not be written\n");
    return 1;
  }
  Block block;
  for (const std::string& name : names) {
    Work work = ListWork(options, {name}, false);
    for (const Refused& refused : work.refused) {
      (void)pb::WriteError("zeb-batch: " + ShownName(refused.name) + ": " + refused.reason + "\n");
      status = 1;
    }
    for (const Job& job : work.jobs) {
      if (pb::StopSignal() != 0) return status;
      pb::Input input;
      if (const auto problem = OpenJobInput(work, job, input)) {
        Fail(InputName(work, job), *problem);
        status = 1;
        continue;
      }
      Counts counts;
      if (const auto problem = CountInput(input, job.from_stdin, block, counts)) {
        Fail(InputName(work, job), *problem);
        status = 1;
      } else if (pb::StopSignal() == 0 &&
                 !pb::WriteOutput(InfoLine(
                     counts, job.from_stdin ? std::string(job.input()) : InputName(work, job)))) {
        // The reader has left (or the disk is full): the counts after it would go nowhere.
        (void)pb::WriteError("zeb-batch: standard output: the counts could not be written\n");
        return 1;
      }
    }
  }
  return status;
}

}  // namespace zeb::batch
