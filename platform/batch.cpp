// The parts of the batch services that are the same on every system: the problems in words, and
// the reads and writes over the system's primitives (platform/system.h), which decide EINTR and
// short transfers once for the whole program.
#include "platform/batch.h"

#include "platform/system.h"

namespace zeb::platform::batch {

namespace {

// The write-back of a new file is started each time this much more has gone out, as for zeb's
// own output: the final flush then has little left to wait for.
constexpr std::int64_t kWriteBackEvery = std::int64_t{1} << 20;

}  // namespace

std::string ProblemText(const Problem& problem) {
  switch (problem.reason) {
    case Reason::kSystem:
      return ErrorText(problem.error);
    case Reason::kOutputIsInput:
      return "the output is the input";
    case Reason::kNotRegular:
      return "not a regular file";
    case Reason::kFolder:
      return "Is a directory";
    case Reason::kOutputIsLink:
      return "the output is a symbolic link";
    case Reason::kSameOutput:
      return "another input of this run has the same output";
    case Reason::kMadeUp:
      return "a file the system makes up as it is read";
    case Reason::kShrank:
      return "the file became shorter while it was read";
    case Reason::kReadOnly:
      return "the output is read-only";
    case Reason::kReplaced:
      return "replaced by another file during the run";
    case Reason::kOthersLink:
      return "a link leads where its owner may not write";
  }
  return ErrorText(problem.error);
}

Input::Read Input::ReadAt(void* buffer, std::size_t size, std::int64_t offset) const {
  const sys::Transfer t = sys::ReadAt(handle_, buffer, size, offset);
  if (t.status == sys::Status::kDone) return {t.bytes, std::nullopt};
  // Another program cut the file short since its length was taken.
  if (t.status == sys::Status::kEnd)
    return {t.bytes, Problem{Reason::kShrank, sys::EndOfFileError()}};
  return {t.bytes, Problem{Reason::kSystem, t.error != 0 ? t.error : sys::ClosedError()}};
}

std::optional<Problem> Replacement::Write(const void* data, std::size_t size) {
  const sys::Transfer t = sys::WriteAll(handle_, data, size);
  written_ += static_cast<std::int64_t>(t.bytes);
  if (t.status != sys::Status::kDone) {
    return Problem{Reason::kSystem, t.error != 0 ? t.error : sys::ClosedError()};
  }
  if (written_ - written_back_ >= kWriteBackEvery) {
    const int err = sys::StartWriteBack(handle_, written_back_, written_ - written_back_);
    written_back_ = written_;
    if (err != 0) return Problem{Reason::kSystem, err};
  }
  return std::nullopt;
}

std::optional<Problem> Replacement::Finish() {
  if (written_ == written_back_) return std::nullopt;
  const int err = sys::StartWriteBack(handle_, written_back_, written_ - written_back_);
  written_back_ = written_;
  if (err != 0) return Problem{Reason::kSystem, err};
  return std::nullopt;
}

}  // namespace zeb::platform::batch
