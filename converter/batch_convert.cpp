/*
 * Feeds one input through the shared block loop, with JobFiles as the adapter that reads blocks,
 * writes converted ones and reports progress. ConvertFile chooses the path: Lanes for a large file
 * going to a new file, ConvertOnOneLane for the rest. Both paths work on the same JobFiles object,
 * which lives until ConvertFile returns.
 */
#include "converter/batch_convert.h"

#include <limits>
#include <optional>

#include "converter/sizes.h"

namespace zeb::batch {

namespace {

namespace pb = platform::batch;

// A job's input and output as the loop reads and writes them, from the job's thread or its
// lanes'. The new file puts what it wrote on the disk as it goes (Replacement::Write).
class JobFiles {
 public:
  using Failure = pb::Problem;
  struct ThreadScope {};

  JobFiles(const pb::Input& input, bool stream, pb::Replacement* output,
           std::atomic<std::int64_t>& bytes_done)
      : input_(input), stream_(stream), output_(output), bytes_done_(bytes_done) {}

  BlockRead<pb::Problem> Read(unsigned char* to, std::size_t size, std::int64_t offset) {
    // A stream is read in sequence, so `offset` matters only for a file.
    const pb::Input::Read read =
        stream_ ? input_.ReadStream(to, size) : input_.ReadAt(to, size, offset);
    // Bytes and problem go back together, so a read that fails partway still hands over what it
    // got.
    return {read.bytes, read.problem};
  }

  LoopEnd<pb::Problem> Write(const unsigned char* data, std::size_t size) {
    if (output_ != nullptr) {
      if (const auto problem = output_->Write(data, size)) return {Step::kWrite, *problem};
      return {};
    }
    if (const int error = pb::WriteStandardOutput(data, size)) {
      return {Step::kWrite, {pb::Reason::kSystem, error}};
    }
    return {};
  }

  bool Stopping() { return pb::StopSignal() != 0; }
  std::size_t PieceEnd(std::int64_t, std::size_t, std::size_t size) const { return size; }

  // By the thread or lane holding the turn.
  void Counted(std::int64_t count) {
    // `count` is the file's running total while `bytes_done_` outlives the file, so only the
    // growth is added: totals of 100 and then 250 add 100 and then 150.
    bytes_done_ += count - counted_;
    counted_ = count;
  }

  std::optional<pb::Problem> PassedTurn(std::int64_t) { return std::nullopt; }
  void Wake() {}

 private:
  const pb::Input& input_;
  const bool stream_;
  pb::Replacement* const output_;
  std::atomic<std::int64_t>& bytes_done_;
  std::int64_t counted_ = 0;
};

}  // namespace

LoopEnd<pb::Problem> ConvertFile(const pb::Input& input, bool stream, pb::Replacement* output,
                                 const BlockMemory& memory, std::atomic<std::int64_t>& bytes_done) {
  JobFiles files(input, stream, output, bytes_done);
  if (stream) return ConvertOnOneLane(files, memory, std::numeric_limits<std::int64_t>::max());
  if (output != nullptr && memory.lanes() == kLanes && input.length() >= kLanesFrom) {
    Lanes<JobFiles> lanes(files, input.length(), memory.block_size());
    // When Start() fails, control falls through to the one-lane conversion below.
    if (lanes.Start(memory)) {
      lanes.Wait();
      return lanes.Finish();
    }
  }
  return ConvertOnOneLane(files, memory, input.length());
}

}  // namespace zeb::batch
