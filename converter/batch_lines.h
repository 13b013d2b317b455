// zeb-batch's lines: what it says on standard error (a failure, the summary, the progress line
// drawn over itself) and the lines of -v, and the ends of a batch that are not its run's.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "converter/batch_progress.h"

namespace zeb::batch {

inline constexpr std::string_view kProgram = "zeb-batch: ";
// The progress is drawn again at most this often.
inline constexpr auto kRedraw = std::chrono::milliseconds(100);

// The lines of a batch, from any thread, each whole on a line of its own: the progress line is
// cleared before another line and drawn again later.
class Lines {
 public:
  // `to_error`: standard output carries the data, -v's lines go to standard error.
  explicit Lines(bool to_error) : to_error_(to_error) {}

  // Writes `line` and its line end to standard error.
  void Say(const std::string& line);
  // Writes `line` where -v's lines go; standard output that failed takes no more of them.
  void Tell(const std::string& line);
  // A line of -v could not be written.
  bool told_lost();

  // Draws `progress` as the progress line at `now`, unless it was drawn less than kRedraw ago.
  void DrawProgress(const Progress& progress, std::chrono::steady_clock::time_point now);
  void ClearProgress();

 private:
  // With mutex_ held.
  void Clear();

  std::mutex mutex_;  // guards what follows, and standard error
  const bool to_error_;
  bool told_lost_ = false;
  std::size_t drawn_ = 0;  // the length of the progress line shown, 0 when none is
  std::chrono::steady_clock::time_point last_draw_;
};

// The summary line: what became of every file.
std::string Summary(std::size_t converted, std::size_t skipped, std::size_t failed);

// The end of a batch that a signal stopped: the line that counts, then the end by the signal.
[[noreturn]] void StopBySignal(std::size_t converted, std::size_t skipped,
                               std::size_t not_converted);

// Reports a wrong command line and returns its exit status (2). The line may quote an option as
// given: its controls are shown as '?', as a name's are.
int UsageError(const std::string& error);

}  // namespace zeb::batch
